\name{tarvex-package}
\alias{tarvex-package}
\docType{package}
\title{Zero-Copy Views of Julia Arrays as R Vectors}
\description{
  tarvex turns a Julia array held by a Julia runtime running in the R
  process (started with \code{JuliaCall::julia_setup()}) into an R vector
  over the Julia array's own memory: double, integer, logical, complex or
  raw, as the element type (numbers, \code{Bool}, complex numbers, with or
  without \code{missing}) allows. Nothing is copied: the array is pinned in
  Julia for as long as the view lives, R reads it in place and writes
  \code{Float64}, \code{Int32}, \code{ComplexF64} and \code{UInt8} arrays
  in place, and \code{min()} and \code{max()} of double views run in
  Julia. \code{\link{tarvex_set}} writes into Julia whatever R's copy rules
  say. \code{\link{tarvex_frame}} makes a data frame of a Julia table's
  columns, and \code{\link{tarvex_share}} gives Julia R vectors and data
  frames without a copy.

  Bind to Julia with \code{\link{tarvex_setup}}, make views with
  \code{\link{tarvex}}, end them with \code{\link{tarvex_release}} (or let R
  collect them), and watch the pinned bytes with
  \code{\link{tarvex_gc_pressure}}.
}
\seealso{\code{\link{tarvex}}, \code{\link{tarvex_setup}},
  \code{\link{tarvex_frame}}, \code{\link{tarvex_share}}}
