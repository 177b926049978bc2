\name{tarvex_frame}
\alias{tarvex_frame}
\title{View a Julia Table as an R Data Frame}
\description{
  Makes an R data frame whose columns are views of a Julia table's
  columns, without copying them.
}
\usage{
tarvex_frame(x, writeable = FALSE, int64 = c("double", "integer64"),
             others = c("error", "copy", "drop"))
}
\arguments{
  \item{x}{a Julia table as JuliaCall hands it to R (a \code{JuliaObject}),
    or an external pointer to one: a \code{NamedTuple} of vectors, or any
    object whose \code{propertynames} are its columns and whose properties
    are vectors of one length (a \code{DataFrame} is such an object).}
  \item{writeable}{\code{TRUE} to make writeable the columns R can write
    in place (those \code{\link{tarvex}} makes writeable); the others are
    read-only all the same.}
  \item{int64}{how \code{Int64} columns are shown, as in
    \code{\link{tarvex}}.}
  \item{others}{what becomes of a column whose elements R has no type for
    (\code{Float16}, \code{UInt64}, structs, tuples, ...): \code{"error"}
    refuses the table, naming the column, its Julia type and the conversion
    to make in Julia; \code{"copy"} makes it a character column of
    \code{string(x)} per element (\code{NA} for \code{missing});
    \code{"drop"} leaves it out.}
}
\details{
  Each column is what \code{\link{tarvex}} makes of it, pinned, counted
  and released like any other view:
  \itemize{
    \item a \emph{view} of Julia's memory for \code{Float64},
      \code{Int32}, \code{ComplexF64} and \code{UInt8} columns, and
      \code{Int64} ones with \code{int64 = "integer64"};
    \item a \emph{converted view}, read-only, that converts each element
      as R reads it, for \code{Float32}, \code{Int64} (as double),
      \code{Bool}, \code{Int8}, \code{Int16}, \code{UInt16},
      \code{UInt32} and \code{ComplexF32} columns, for strided columns
      (views with steps), and for every column with missing values
      (\code{Union{Missing, T}} of those types, \code{Float64} and
      \code{Int32} included; \code{missing} reads as \code{NA});
    \item a read-only \emph{converted view} of a column of \code{String}
      (an \code{Array}, with or without \code{missing}): a character
      vector whose strings are made from Julia's bytes when R first reads
      them, and kept (see \code{\link{tarvex}});
    \item a \emph{copy}: columns of \code{Symbol}, \code{Char} and other
      strings, with or without \code{missing}, become character vectors,
      with \code{NA} for \code{missing}; a column of nothing but
      \code{missing} becomes an \code{NA} character vector;
    \item a \emph{copy} Julia makes: a column tarvex cannot view in place
      (a \code{SubDataFrame}'s, from \code{view(df, rows, :)} or
      \code{groupby()}, whose rows are picked by an index vector; a lazy
      array) is copied by Julia (\code{copy()}, or \code{collect()}) and
      that copy is viewed, read-only even in a writeable frame: it is
      pinned and counted until released, and writes in R never reach the
      table.
  }
  Any other column (\code{Float16}, \code{UInt64},
  \code{Union{Missing, UInt8}}, vectors of other objects) refuses the
  table with an error naming the column, its Julia type and what to do,
  unless \code{others} says to copy or drop it; a table whose columns
  differ in length is refused too. Nothing stays pinned after a
  refusal.

  The column names are Julia's and the row names compact
  (\code{1:nrow}). \code{tarvex_info(df)} gives, for each column, its
  \code{kind} (\code{"writeable view"}, \code{"view"},
  \code{"converted view"}, \code{"computed"} or \code{"copy"}), its Julia
  \code{type} (\code{NA} for copies R holds), whether it is \code{released}, and whether it
  is \code{materialized}; \code{is_tarvex(df$col)} is \code{TRUE} for
  view columns. \code{tarvex_release(df)} ends the pin of every view
  column at once (materialized columns hold no pin and keep their copy);
  otherwise each ends when R collects its column.

  R functions that ask a column for its whole data pointer make a private
  copy of a converted column, once, and use that: the answers are the
  same, but the column is then \emph{materialized} (see
  \code{\link{tarvex}}): its pin has ended and Julia's later writes no
  longer show in it. Many do: arithmetic and comparisons
  (\code{df$n + 1}, \code{df$n == 3}), \code{order()}, subsetting rows
  by a condition, printing a small frame, \code{as.matrix}, \code{lm}.
  \code{summary}, \code{mean}, \code{table} and element access read the
  column in place. Direct views serve all of them from Julia's memory.

  Writes follow R's rules, as for any view: on a read-only frame (the
  default) \code{df$a[2] <- 0} gives \code{df} a new column, and Julia's
  column keeps its values. On a frame made with \code{writeable = TRUE},
  \code{df$a[2] <- 0} writes into Julia when R changes the column in
  place (nothing else refers to it), and changes a copy otherwise (after
  \code{print(head(df))}, \code{df[2, "a"] <- 0}, \code{within()}, ...,
  and after an earlier \code{df$a[1] <- 0}: R's \code{$<-} for data
  frames leaves the column shared, so only a column's first such write
  reaches Julia).
  \code{tarvex_set(df$a, 2, 0)} always writes into Julia. Changing an
  attribute of a column (\code{attr(df$a, "u") <- 1}) gives \code{df} a
  plain copy of it.

  A Julia table is its columns: when Julia replaces a column (as
  \code{df.a = ...} does to a \code{DataFrame}), the R data frame keeps
  viewing the old one, which its pin keeps alive.
}
\value{
  A data frame with one column per Julia column.
}
\seealso{\code{\link{tarvex}}, \code{\link{tarvex_share}} for the way
  back, \code{\link{tarvex_release}}}
\examples{
\dontrun{
JuliaCall::julia_setup()
tarvex_setup()
JuliaCall::julia_command("using DataFrames")
t <- JuliaCall::julia_eval(
  'DataFrame(x = rand(10^6), n = rand(1:9, 10^6),
             y = [rand() < 0.1 ? missing : rand() for _ in 1:10^6],
             g = rand(["a", "b"], 10^6))',
  need_return = "Julia")
df <- tarvex_frame(t)
nrow(df)          # 1e+06
tarvex_info(df)   # x: view; n (Int64), y (missing values), g (String): converted views
summary(df)
tarvex_release(df)
}
}
