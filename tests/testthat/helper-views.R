# Views of Julia arrays, made through the creation routines.
view_of <- function(ref, writeable = FALSE, names = NULL, dimnames = NULL, int64 = FALSE) {
  routine <- if (int64) "C_tarvex_create_integer64" else "C_tarvex_create"
  call_tarvex(routine, ref, writeable, names, dimnames)
}

release <- function(x) call_tarvex("C_tarvex_release", x)
info_of <- function(x) call_tarvex("C_tarvex_info", x)
pressure <- function() call_tarvex("C_tarvex_gc_pressure")
set_threshold <- function(bytes) call_tarvex("C_tarvex_set_gc_threshold", bytes)
count_of <- function(name) standin_counts()[[name]]

# Pins TarvexSupport holds, on either runtime.
live_pins <- function() rt_live_pins()

access_error <- paste(
  "tarvex: cannot access data \u2014 this object was released via tarvex_release().",
  "Create a new view with tarvex().")
copy_error <- "tarvex: cannot copy \u2014 this object was released. Create a new view with tarvex()."

# Restores the default threshold when the calling test ends.
local_threshold <- function(bytes, env = parent.frame()) {
  set_threshold(bytes)
  withr::defer(set_threshold(10737418240), envir = env)
}

# Pinned bytes, and a stand-in count (stand-in only), once the views nobody reaches have
# been collected, so that a collection later in a test cannot change them.
settled_bytes <- function() {
  gc()
  pressure()$pinned_bytes
}
settled_count <- function(name) {
  gc()
  count_of(name)
}
settled_pins <- function() {
  gc()
  live_pins()
}
