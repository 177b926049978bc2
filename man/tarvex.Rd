\name{tarvex}
\alias{tarvex}
\title{A Zero-Copy View of a Julia Array}
\description{
  Makes an R vector whose elements are the memory of a Julia array, pinned
  in Julia while the view lives.
}
\usage{
tarvex(x, writeable = FALSE, names = NULL, dimnames = NULL)
}
\arguments{
  \item{x}{a Julia array as JuliaCall hands it to R (a \code{JuliaObject}),
    or the external pointer in its \code{id} field. The array must hold
    \code{Float64} or \code{Int32} elements, contiguously, in at most 8
    dimensions of at most \eqn{2^{31} - 1}{2^31 - 1} elements each.}
  \item{writeable}{\code{TRUE} to let R write into the Julia array;
    \code{FALSE} makes a read-only view, which R copies before changing.}
  \item{names, dimnames}{\code{NULL}, or the view's \code{names} and
    \code{dimnames}, as R accepts them for a vector of that length and
    dimensions.}
}
\details{
  \code{Float64} arrays give double vectors and \code{Int32} arrays integer
  vectors; an array of two or more dimensions gets a \code{dim} attribute.
  Julia's \code{typemin(Int32)} reads as \code{NA} in R.

  Writes by position into a writeable view (\code{x[i] <- v} on the view
  itself) change the Julia array. R copies a vector on assignment when
  another name refers to it, and any copy is an ordinary R vector.
  Serializing a view stores an ordinary vector.

  A pinned Julia vector must not change size (\code{push!},
  \code{resize!}) while views of it live: Julia may move its memory.

  A view's bytes count towards \code{\link{tarvex_gc_pressure}}; when the
  count passes the threshold, making a view forces a full R garbage
  collection so that views R no longer reaches give their pins back.

  Views made in one process must not be used to call Julia from a forked
  child (\code{parallel::mclapply}): children may read views, but cannot
  make new ones, and \code{sum()} and friends are computed by R there.
}
\value{A double or integer vector that views the Julia array.}
\seealso{\code{\link{tarvex_release}}, \code{\link{tarvex_info}},
  \code{\link{tarvex_setup}}}
\examples{
\dontrun{
JuliaCall::julia_setup()
tarvex_setup()
a <- JuliaCall::julia_eval("rand(1000, 3)", need_return = "Julia")
x <- tarvex(a, writeable = TRUE)
colMeans(x)
x[1, 1] <- 0          # writes into the Julia array
sum(x)                # computed in Julia
tarvex_release(x)
}
}
