\name{tarvex-package}
\alias{tarvex-package}
\docType{package}
\title{Zero-Copy Views of Julia Arrays as R Vectors}
\description{
  tarvex turns a Julia array of \code{Float64} or \code{Int32} elements,
  held by a Julia runtime running in the R process (started with
  \code{JuliaCall::julia_setup()}), into an R double or integer vector whose
  elements are the Julia array's own memory. Nothing is copied: the array is
  pinned in Julia for as long as the view lives, R reads and writes it in
  place, and \code{min()} and \code{max()} of double views run in Julia.
  \code{\link{tarvex_set}} writes into Julia whatever R's copy rules say.

  Bind to Julia with \code{\link{tarvex_setup}}, make views with
  \code{\link{tarvex}}, end them with \code{\link{tarvex_release}} (or let R
  collect them), and watch the pinned bytes with
  \code{\link{tarvex_gc_pressure}}.
}
\seealso{\code{\link{tarvex}}, \code{\link{tarvex_setup}}}
