\name{tarvex_setup}
\alias{tarvex_setup}
\alias{tarvex_shutdown}
\title{Bind tarvex to the Running Julia Runtime}
\description{
  \code{tarvex_setup()} binds tarvex to the Julia runtime that is already
  running in this R process. If the Julia support module
  \code{TarvexSupport} is not loaded yet, it loads the copy shipped with
  tarvex into that Julia first. \code{tarvex_shutdown()} unbinds.
}
\usage{
tarvex_setup()
tarvex_shutdown()
}
\details{
  Start Julia first, with \code{JuliaCall::julia_setup()}. tarvex never
  loads or starts Julia itself, and never asks JuliaCall to: it finds the
  runtime among the libraries already loaded into the process, and when
  there is none, or Julia is loaded but not started, it says so. The module
  file, \code{system.file("julia", "TarvexSupport.jl", package = "tarvex")},
  is loaded with Julia's own \code{include} into \code{Main}.

  After \code{tarvex_shutdown()} no new views can be made; existing views
  stay readable. Views released or collected while tarvex is unbound keep
  their pins (and their bytes in \code{\link{tarvex_gc_pressure}}) until
  the next \code{tarvex_setup()} in this process, which ends them. The
  same holds for a pin that Julia failed to end; tarvex warns about it at
  its next call. Binding again is allowed at any time.

  A forked child (\code{parallel::mclapply}) cannot bind: Julia can only be
  called from the process that started it.

  Loading the module file again (for example with
  \code{JuliaCall::julia_source()}) keeps every live pin: its registry
  lives outside the module.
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
