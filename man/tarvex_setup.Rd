\name{tarvex_setup}
\alias{tarvex_setup}
\alias{tarvex_shutdown}
\title{Bind tarvex to the Running Julia Runtime}
\description{
  \code{tarvex_setup()} binds tarvex to the Julia runtime that is already
  running in this R process. If the Julia support module
  \code{TarvexSupport} is not loaded yet and JuliaCall is installed, it loads
  the copy shipped with tarvex first. \code{tarvex_shutdown()} unbinds.
}
\usage{
tarvex_setup()
tarvex_shutdown()
}
\details{
  Start Julia first, with \code{JuliaCall::julia_setup()}. tarvex never
  loads Julia itself: it finds the runtime among the libraries already
  loaded into the process. Without JuliaCall, load the module yourself
  before binding, from
  \code{system.file("julia", "TarvexSupport.jl", package = "tarvex")}.

  After \code{tarvex_shutdown()} no new views can be made; existing views
  stay readable, and their pins are no longer ended in Julia when they are
  released or collected. Binding again is allowed at any time.
}
\value{
  \code{tarvex_setup()} returns \code{TRUE} invisibly, or signals an error
  that says what is missing. \code{tarvex_shutdown()} returns \code{NULL}
  invisibly.
}
\seealso{\code{\link{tarvex}}}
\examples{
\dontrun{
JuliaCall::julia_setup()
tarvex_setup()
tarvex_shutdown()
}
}
