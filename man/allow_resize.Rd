\name{allow_resize}
\alias{allow_resize}
\title{Let Julia Resize a Vector Again After Its Views End}
\description{
  Up to Julia 1.10, Julia refuses to change the size of a \code{Vector}
  that tarvex has viewed (\code{push!}, \code{append!}, \code{resize!},
  \code{deleteat!}, \code{empty!}, \ldots: \dQuote{cannot resize array
  with shared data}), also after every view of it has been released and
  collected. The Julia function \code{TarvexSupport.allow_resize!(v)}
  lets Julia resize \code{v} again.
}
\details{
  To keep a view's memory where it is, tarvex sets Julia's own mark that
  an array shares its memory with another one, the mark Julia sets for
  \code{reshape(v, ...)} and \code{vec(v)}. Julia keeps that mark: nothing
  tells tarvex's mark from one set by an alias Julia code made while the
  view lived, so tarvex never clears it by itself.

  Call \code{TarvexSupport.allow_resize!(v)} in Julia (from R with, for
  example, \code{JuliaCall::julia_command("TarvexSupport.allow_resize!(v)")})
  once no view of \code{v} is live: views from \code{\link{tarvex}()} and
  columns of \code{\link{tarvex_frame}()}, released with
  \code{\link{tarvex_release}()} or collected by R. It clears the mark
  only when tarvex set it (the mark was clear when \code{v} was first
  viewed) and no view holds \code{v} or an array over its memory (a view
  of \code{reshape(v, n, 1)} does); otherwise it throws and changes
  nothing.

  By calling it you vouch that no \code{reshape}, \code{vec} or other
  array over \code{v}'s memory made since \code{v} was first viewed is
  still in use: growing \code{v} then frees the memory that array reads.
  \code{v = copy(v)} is the way out in every case: the copy can always
  grow, and the old \code{v} is left to whatever still refers to it.

  A \code{BitVector} or a categorical array (its codes are what its views
  read) is taken too, and a range is returned as it is (nothing resizes
  one), so that \code{foreach(TarvexSupport.allow_resize!, t)} serves a
  \code{NamedTuple} \code{t} of columns, and
  \code{foreach(TarvexSupport.allow_resize!, eachcol(df))} a
  \code{DataFrame}, before Julia adds rows.

  While a view lives, Julia refuses every change of size of the
  \code{Vector} (or of the \code{Vector} a viewed \code{view(v, i:j)} looks
  into, or of a table's column), except \code{sizehint!} to less than its
  length and \code{String(v)} of a \code{Vector\{UInt8\}} (which empties
  \code{v}; the view keeps showing its old bytes), which leave the memory
  where it is. The one exception, from Julia 1.6 to 1.10: \code{sizehint!}
  on a \code{Vector\{UInt8\}} that \code{String(v)} has emptied can move
  the bytes its live view shows (Julia does not check the mark there);
  release the view first, or take \code{String(copy(v))}. A table type whose \code{push!} adds to each column in turn
  (a DataFrame) refuses the row and leaves every column as it was.

  A \code{Vector} over another array's memory (\code{vec(M)} of a matrix),
  and from Julia 1.11 every \code{Vector}, gets new memory when Julia
  grows it: its views keep showing the old memory, which their pins keep
  alive, and a writeable view's writes then reach only that old memory,
  not the grown \code{Vector}. From Julia 1.11 \code{allow_resize!} has
  nothing to do and returns \code{v}.
}
\seealso{\code{\link{tarvex}}, \code{\link{tarvex_release}}}
\examples{
\dontrun{
JuliaCall::julia_command("v = collect(1.0:10.0)")
x <- tarvex(JuliaCall::julia_eval("v", need_return = "Julia"))
tarvex_release(x)
JuliaCall::julia_command("TarvexSupport.allow_resize!(v); push!(v, 11.0)")
}
}
