# The R functions users call. Each checks its arguments, then calls one of
# the package's .Call routines.

tarvex_setup <- function() {
  bound <- tryCatch(.Call(C_tarvex_init_runtime), error = function(e) e)
  if (!inherits(bound, "error")) return(invisible(TRUE))
  # Julia is running but the support module is not loaded: load the copy
  # shipped with the package through the bridge, then bind again.
  module <- system.file("julia", "TarvexSupport.jl", package = "tarvex")
  loaded <- grepl("TarvexSupport", conditionMessage(bound), fixed = TRUE) &&
    requireNamespace("JuliaCall", quietly = TRUE) &&
    !inherits(try(JuliaCall::julia_source(module), silent = TRUE), "try-error")
  if (!loaded) stop(conditionMessage(bound), call. = FALSE)
  .Call(C_tarvex_init_runtime)
  invisible(TRUE)
}

tarvex_shutdown <- function() {
  .Call(C_tarvex_shutdown)
  invisible(NULL)
}

tarvex <- function(x, writeable = FALSE, names = NULL, dimnames = NULL) {
  ref <- julia_reference(x)
  if (!is.logical(writeable) || length(writeable) != 1L || is.na(writeable)) {
    stop("tarvex: 'writeable' must be TRUE or FALSE", call. = FALSE)
  }
  # names and dimnames are checked by the routine, before anything is pinned.
  .Call(C_tarvex_create, ref, writeable, names, dimnames)
}

# The external pointer of a JuliaObject, or x itself if it is one.
julia_reference <- function(x) {
  if (is.environment(x) && inherits(x, "JuliaObject")) {
    x <- get0("id", envir = x, inherits = FALSE)
  }
  if (typeof(x) != "externalptr") {
    stop("tarvex: 'x' must be a JuliaObject or its external pointer", call. = FALSE)
  }
  x
}

tarvex_release <- function(x) {
  .Call(C_tarvex_release, x)
  invisible(NULL)
}

is_tarvex <- function(x) .Call(C_is_tarvex, x)

tarvex_info <- function(x) .Call(C_tarvex_info, x)

tarvex_gc_pressure <- function() .Call(C_tarvex_gc_pressure)

tarvex_set_gc_threshold <- function(bytes) {
  if (!is.numeric(bytes) || length(bytes) != 1L || is.na(bytes) ||
      bytes < 0 || (bytes >= 2^64 && bytes != Inf)) {
    stop("tarvex: 'bytes' must be a single number from 0 to below 2^64, or Inf",
         call. = FALSE)
  }
  old <- .Call(C_tarvex_gc_pressure)$threshold
  .Call(C_tarvex_set_gc_threshold, as.double(bytes))
  invisible(old)
}
