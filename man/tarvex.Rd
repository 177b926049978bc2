\name{tarvex}
\alias{tarvex}
\title{A Zero-Copy View of a Julia Array}
\description{
  Makes an R vector whose elements are the memory of a Julia array, pinned
  in Julia while the view lives.
}
\usage{
tarvex(x, writeable = FALSE, names = NULL, dimnames = NULL,
       int64 = c("double", "integer64"))
}
\arguments{
  \item{x}{a Julia array as JuliaCall hands it to R (a \code{JuliaObject}),
    or the external pointer in its \code{id} field: any array whose
    elements sit at fixed strides and are of one of the types below. A
    vector may be longer than \eqn{2^{31} - 1}{2^31 - 1} (a long vector);
    an array may have any number of dimensions, each below
    \eqn{2^{31}}{2^31}.}
  \item{writeable}{\code{TRUE} to let R write into the Julia array (direct
    views only); \code{FALSE} makes a read-only view, which R copies before
    changing.}
  \item{int64}{how \code{Int64} elements are shown: \code{"double"}
    (converted, exact up to \eqn{2^{53}}{2^53}) or \code{"integer64"}
    (bit64's class, every bit kept, read in place; needs bit64). It
    applies to \code{Int64} elements only: an array of any other type is
    viewed as without it.}
  \item{names, dimnames}{\code{NULL}, or the view's \code{names} and
    \code{dimnames}, as R accepts them for a vector of that length and
    dimensions; \code{names} become what \code{as.character()} gives, as
    with \code{names<-} (a factor gives its labels).}
}
\details{
  tarvex can tell a Julia reference only as far as R lets it: an
  external pointer with a tag, a protected value or a class (such as R's
  native symbols) is refused, and with JuliaCall the pointer must be one
  its registry holds. Without JuliaCall, any other external pointer is
  taken as the address of a Julia \code{Ref} box: hand \code{tarvex()}
  only pointers made by the bridge or by \code{\link{tarvex_share}}.

  Element types and the R vectors they give: \code{Float64}, and
  \code{Int64} as \code{integer64}, give double vectors, \code{Int32}
  integer, \code{ComplexF64} complex and \code{UInt8} raw vectors, all
  read and written in place (direct). \code{Float32}, \code{Int64},
  \code{UInt32} (double), \code{Int8}, \code{Int16}, \code{UInt16}
  (integer), \code{Bool} (logical) and \code{ComplexF32} (complex) are
  converted: each element is converted when R reads it, and when R asks
  for the whole data pointer the view converts the array once into a copy
  of its own (it is then materialized: it ends its pin, and Julia's later
  writes no longer show in it). Arrays with missing values,
  \code{Union{Missing, T}} for any of those \code{T} but \code{UInt8},
  are converted views too: \code{missing} reads as \code{NA} (bit64's
  \code{NA} for \code{integer64}), \code{tarvex_info(x)$type} says
  \code{"Union{Missing, Float64}"}, and \code{writeable = TRUE} is
  refused. Arrays whose elements are not contiguous
  (transposes, strided and reversed views, permuted dims) are read through
  their strides the same way. Converted and strided views are read-only.
  An \code{Array} of \code{String} or \code{Union{Missing, String}}
  gives a read-only character vector: no string is read when the view is
  made; each is made from Julia's bytes when R first reads it, and kept
  (see \code{vignette("views")} for what a view shows after Julia assigns
  a new string, and for bytes that are not UTF-8); \code{missing} and
  \code{#undef} read as \code{NA}.
  Other element types are refused by Julia's \code{TarvexSupport.pin},
  which names them and the conversion that makes them viewable. An array of two or more dimensions gets a \code{dim}
  attribute. Julia's \code{typemin(Int32)} reads as \code{NA} in R.

  \code{\link{tarvex_set}} always writes into Julia. \code{x[i] <- v} on a
  writeable view changes the Julia array only while nothing else refers
  to the view: at the console and under \code{Rscript} it does; R copies
  a vector before changing it once it may be shared (in code run by
  \code{source()}, knitr or R Markdown, after \code{y <- x},
  \code{list(x)}, \code{data.frame(x)}, ...; always for a character index
  into a vector, as in \code{x["b"] <- v}, while \code{x[["b"]] <- v}
  writes in place), and the copy is an ordinary R vector. See
  \code{vignette("views")} for the whole list. When R reuses
  a writeable view that nothing refers to for a result
  (\code{sqrt(tarvex(a, TRUE))}), the view first takes a private copy and
  gives its pin back (it is then materialized), so no result is written
  into Julia.

  A read-only view is protected by R's copy-on-write only: C code that
  writes into its arguments (an Rcpp \code{NumericVector} changed in
  place, \code{REAL(x)[0] = v}, data.table's \code{set()}) writes through
  a direct read-only view into Julia's array.

  Saving a view (\code{saveRDS}, \code{save}, \code{serialize}) stores
  the plain vector it stands for, readable by any R, without a copy. A
  released view is saved, with a warning, as a released view (an empty
  vector in an R without tarvex); in version-2 streams it cannot be
  saved.

  \code{min()} and \code{max()} of a double view are computed in Julia by
  R's rules; \code{sum()} and everything else by R over Julia's memory.

  Up to Julia 1.10, Julia refuses to change the size of a viewed
  \code{Vector} (\code{push!}, \code{resize!}, \ldots) for the rest of
  the session, unless \code{TarvexSupport.allow_resize!(v)} is called
  once its views have ended (see \code{\link{allow_resize}}); from 1.11
  a \code{Vector} that grows gets new memory, and the view keeps showing
  the old one (a writeable view's writes reach only that).

  A view's bytes count towards \code{\link{tarvex_gc_pressure}}; when the
  count passes the threshold, making a view forces a full R garbage
  collection so that views R no longer reaches give their pins back.

  Views made in one process must not be used to call Julia from a forked
  child (\code{parallel::mclapply}): children may read views, but cannot
  make new ones, and \code{min()} and \code{max()} are computed by R there.
}
\value{An R vector that views the Julia array.}
\seealso{\code{\link{tarvex_release}}, \code{\link{tarvex_info}},
  \code{\link{tarvex_setup}}, \code{\link{allow_resize}}}
\examples{
\dontrun{
JuliaCall::julia_setup()
tarvex_setup()
a <- JuliaCall::julia_eval("rand(1000, 3)", need_return = "Julia")
x <- tarvex(a, writeable = TRUE)
colMeans(x)
tarvex_set(x, cbind(1, 1), 0)   # writes into the Julia array
JuliaCall::julia_call("getindex", a, 1L)   # 0
max(x)                # computed in Julia
tarvex_release(x)
}
}
