\name{tarvex_gc_pressure}
\alias{tarvex_gc_pressure}
\alias{tarvex_set_gc_threshold}
\title{Bytes Pinned for Views, and the Collection Threshold}
\description{
  tarvex counts the bytes that live views hold pinned in Julia. When making
  a view takes the count above the threshold (10 GiB unless set otherwise),
  tarvex forces a full R garbage collection, so that views R no longer
  reaches are finalized and their pins ended.
}
\usage{
tarvex_gc_pressure()
tarvex_set_gc_threshold(bytes)
}
\arguments{
  \item{bytes}{the new threshold: a number of bytes from 0 to below
    \eqn{2^{64}}{2^64}, or \code{Inf} to never force a collection.}
}
\details{
  The count falls only as pins end in Julia, when views are released or
  collected. While live views hold more than the threshold, every new view
  forces a collection; tarvex warns once when a forced collection leaves
  the count above the threshold, so set it above what your live views
  need.
}
\value{
  \code{tarvex_gc_pressure()}: a list with \code{pinned_bytes},
  \code{threshold} and \code{shared_bytes} (R memory shared with Julia by
  \code{\link{tarvex_share}}, which does not count toward the threshold),
  in bytes. \code{tarvex_set_gc_threshold()}: the old
  threshold, invisibly.
}
\examples{
tarvex_gc_pressure()
old <- tarvex_set_gc_threshold(2^30)
tarvex_set_gc_threshold(old)
}
