\name{tarvex_release}
\alias{tarvex_release}
\title{Release a View Now}
\description{
  Ends a view's pin at once instead of waiting for R's garbage collector;
  for a data frame, the pins of all its view columns.
}
\usage{
tarvex_release(x)
}
\arguments{
  \item{x}{a view made by \code{\link{tarvex}}, or a data frame (such as
    \code{\link{tarvex_frame}} makes).}
}
\details{
  The Julia array is unpinned and its bytes leave
  \code{\link{tarvex_gc_pressure}}. The view keeps its length and
  attributes, but reading its elements or copying it is an error from then
  on; saving it warns and stores a released view (see
  \code{\link{tarvex}}). Releasing it again gives a warning and does nothing.
  Anything that is not a view is refused with \code{"not a tarvex object"}.

  Of a data frame, the pin of every view column ends; its other columns,
  materialized columns (which hold their own copy and no pin) and view
  columns released before are left as they are, without a warning or a
  message.

  While tarvex is unbound (\code{\link{tarvex_shutdown}}), or when Julia
  fails to end the pin, the view is released all the same and the pin is
  ended by the next \code{\link{tarvex_setup}}.
}
\value{\code{NULL}, invisibly.}
\seealso{\code{\link{tarvex}}}
\examples{
\dontrun{
JuliaCall::julia_setup()
tarvex_setup()
a <- JuliaCall::julia_eval("rand(1000)", need_return = "Julia")
x <- tarvex(a)
tarvex_release(x)
tarvex_info(x)$released   # TRUE
}
}
