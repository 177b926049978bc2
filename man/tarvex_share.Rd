\name{tarvex_share}
\alias{tarvex_share}
\alias{tarvex_shares}
\title{Give Julia an R Vector Without a Copy}
\description{
  \code{tarvex_share()} gives Julia an \code{Array} over an R vector's own
  memory, with its dims, without copying it; of a data frame, a
  \code{NamedTuple} of its columns. \code{tarvex_shares()} lists the live
  shares of R memory.
}
\usage{
tarvex_share(x, name = NULL)
tarvex_shares()
}
\arguments{
  \item{x}{a double, integer, logical, complex or raw vector, matrix or
    array; a view made by \code{\link{tarvex}}; or a data frame.}
  \item{name}{\code{NULL}, or a Julia identifier to bind the array to in
    Julia's \code{Main}.}
}
\details{
  Julia sees \code{Float64}, \code{Int32}, \code{ComplexF64} and
  \code{UInt8} arrays; a logical vector is shared as \code{Int32}, R's
  storage (1, 0, and \code{typemin(Int32)} for \code{NA}).

  tarvex keeps the R vector alive, unmoved, for as long as Julia can reach
  its memory: until Julia has collected every object over it (aliases made
  by \code{reshape} or \code{vec} included). Julia's finalizer only records
  that the share is finished; tarvex releases the R vector at its next call
  into Julia or at one of R's collections.

  Writes made by Julia show in R's vector. R, on the other hand, copies a
  shared vector before changing it: after \code{x[1] <- 0}, \code{x} is a
  new vector and Julia's array keeps the old values.

  A vector with a class (a factor, \code{Date}, \code{POSIXct},
  \code{difftime}, bit64's \code{integer64}, ...) is refused, alone and as
  a data frame's column, naming its class: what the class means would not
  reach Julia. \code{unclass(x)} shares what it stores (a factor's codes,
  a \code{Date}'s days). \code{I()} is no class in this sense. The one
  exception is text: a data frame's factor columns go to Julia as their
  labels, as its character columns do (below).

  A view, of any class, is shared as the Julia array it views, alone and
  as a column, and the share holds that
  array on its own (releasing the view does not free it); a materialized
  view is shared as its R copy.

  Julia gets a private copy, made once, of a vector of one element (it may
  be R's \code{TRUE} or a literal in a function's body, which R shares
  without saying so) and of R's own ALTREP vectors: compact sequences such
  as \code{1:n} and \code{seq_len(n)} (which \code{data.frame(a = 1:3)}
  keeps as its column), memory-mapped vectors, R's wrappers. Julia's writes
  to such a copy do not reach R; \code{tarvex_shares()} says
  \code{copy = TRUE} for it.

  R's \code{NA} in a double vector reaches Julia as a \code{NaN}
  (\code{isnan} is true; R still reads it as \code{NA}), and \code{NA} in
  an integer or logical vector as \code{typemin(Int32)}.

  A data frame becomes a \code{NamedTuple} with its column names: its
  double, integer, logical, complex and raw columns are shared as above,
  each as a vector; its character columns and factors are copied, as
  \code{Vector{String}}, or \code{Vector{Union{Missing, String}}} when
  they hold \code{NA} (a factor as its labels). Row names are not
  passed on. Columns with another class (\code{Date}, \code{integer64};
  see above), list and matrix columns, and duplicate or empty column
  names are refused. \code{tarvex_shares()} lists each
  shared column as \code{"name.column"} while the table is bound to
  \code{name}.
}
\value{
  \code{tarvex_share()}: the Julia array, as a \code{JuliaObject} when
  JuliaCall is loaded, otherwise an external pointer of the form
  \code{\link{tarvex}} takes, whose array Julia keeps until R collects the
  pointer. \code{tarvex_shares()}: a data frame with \code{name}
  (\code{NA} if none), \code{type} (the Julia element type), \code{dims}
  (as \code{"100x3"}), \code{bytes}, and \code{copy} (\code{TRUE} when
  Julia has a private copy, see Details). Their sum is \code{shared_bytes} in
  \code{\link{tarvex_gc_pressure}}.
}
\seealso{\code{\link{tarvex}}}
\examples{
\dontrun{
JuliaCall::julia_setup()
tarvex_setup()
x <- rnorm(1e6)
a <- tarvex_share(x, name = "x_from_r")
JuliaCall::julia_eval("sum(x_from_r)")   # Julia reads R's memory
tarvex_shares()
tarvex_share(data.frame(a = 1:3, b = c("x", "y", NA)), name = "t")
JuliaCall::julia_eval("count(ismissing, t.b)")   # 1: t.b is a Vector{Union{Missing, String}}
}
}
