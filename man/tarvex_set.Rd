\name{tarvex_set}
\alias{tarvex_set}
\title{Write Into a View's Julia Array, Always}
\description{
  Writes values into a writeable view in place, so that they reach the
  Julia array whatever R's copy rules would do with \code{x[i] <- value}.
}
\usage{
tarvex_set(x, i, value)
}
\arguments{
  \item{x}{a writeable view made by \code{\link{tarvex}}, or R's own wrapper
    around one.}
  \item{i}{which elements, as \code{[<-} takes them for vectors: positive
    or negative positions, a logical vector (recycled), or names matched
    against \code{names(x)}; for an array, also a matrix with one column per
    dimension, of indices or of \code{dimnames}.}
  \item{value}{the values, coerced to the view's type as
    \code{as.double()} or \code{as.integer()} would (with their warnings)
    and recycled as \code{[<-} recycles them.}
}
\details{
  R copies a vector before changing it once another object may refer to it
  (after \code{y <- x}, \code{list(x)}, \code{data.frame(x)}, passing
  \code{x} to some functions, ...), in code run by \code{source()},
  knitr or R Markdown, for the columns of a frame R has printed or
  inspected (\code{print(df)}, \code{head(df)}, \code{str(df)},
  \code{summary(df)}), and always for \code{x["b"] <- value} on a
  vector (a character index makes R reallocate), so
  \code{x[i] <- value} then changes a plain copy that Julia never sees.
  \code{x[["b"]] <- value}, and \code{x["a", 1] <- value} on a matrix
  with dimnames, write in place like \code{x[2] <- value}. When R duplicates a
  writeable view to change it, tarvex warns, with a warning of class
  \code{"tarvex_copied"}; \code{options(tarvex.warn_copies = FALSE)} turns
  that off. \code{tarvex_set()} never copies: it writes
  into Julia's memory, and every R object that shares the view sees the
  change.

  \code{NA} positions (from numbers, a logical \code{NA}, or a row of a
  numeric index matrix with \code{NA}) are skipped when there is a single
  value, as \code{[<-} skips them, and refused with more than one value. A
  view cannot grow: positions outside it, and names it does not have
  (\code{NA} included, in a vector or in a character index matrix), are
  refused. Every position is checked before the first
  write, so a refused write changes nothing. Read-only,
  released and materialized views are refused, and so is any write in a
  forked child (it would only change the child's copy of the memory).
}
\value{\code{x}, invisibly.}
\seealso{\code{\link{tarvex}}}
\examples{
\dontrun{
JuliaCall::julia_setup()
tarvex_setup()
a <- JuliaCall::julia_eval("zeros(10)", need_return = "Julia")
x <- tarvex(a, writeable = TRUE)
y <- x                   # x is now shared: x[1] <- 0 would copy
tarvex_set(x, 1, 5)      # writes into Julia
JuliaCall::julia_call("getindex", a, 1L)   # 5
tarvex_set(x, c(TRUE, FALSE), NA)
}
}
