\name{is_tarvex}
\alias{is_tarvex}
\alias{tarvex_info}
\title{Is It a View, and What Is Its State?}
\description{
  \code{is_tarvex()} tells whether an object is a view made by
  \code{\link{tarvex}}; \code{tarvex_info()} reports a view's element type,
  length and status.
}
\usage{
is_tarvex(x)
tarvex_info(x)
}
\arguments{
  \item{x}{any R object; \code{tarvex_info()} takes a view or a data
    frame (such as \code{\link{tarvex_frame}} makes), and refuses anything
    else with \code{"not a tarvex object"}.}
}
\value{
  \code{is_tarvex()}: \code{TRUE} or \code{FALSE}; a released or
  materialized view is still a view, and so is R's own wrapper around a
  view (R makes one when attributes of a long view change).

  \code{tarvex_info()} of a view: a list with \code{type} (Julia's
  element type, such as \code{"Float64"} or
  \code{"Union{Missing, Int64}"}), \code{length}, \code{writeable},
  \code{released} and \code{materialized}.

  \code{tarvex_info()} of a data frame: a data frame with a row per
  column: \code{column} (its name), \code{kind} (\code{"writeable view"},
  \code{"view"}, \code{"converted view"}, \code{"computed"} for a range,
  or \code{"copy"} for a column that is R's own or a view of Julia's copy
  of a column), \code{type} (the view's Julia type, \code{NA} for a column
  that is R's own), \code{released} and \code{materialized}. It reads the columns
  without making them shared, unlike R's own \code{print(df)},
  \code{str(df)} and \code{summary(df)}: a writeable column still
  takes \code{df$a[i] <- v} in place afterwards. Neither function calls
  Julia.
}
\examples{
is_tarvex(1:10)    # FALSE
\dontrun{
JuliaCall::julia_setup()
tarvex_setup()
a <- JuliaCall::julia_eval("rand(1000)", need_return = "Julia")
x <- tarvex(a)
is_tarvex(x)       # TRUE
tarvex_info(x)
}
}
