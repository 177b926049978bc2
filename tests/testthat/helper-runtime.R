# The runtime the tests run against (tests/runtime/runtime.R), binding it
# into this process, and fresh R processes for what is decided once per
# process. TARVEX_TEST_RUNTIME chooses "standin" (the default) or "julia".
Sys.setenv(TARVEX_TEST_SRC = normalizePath(test_path("..")))
source(file.path(Sys.getenv("TARVEX_TEST_SRC"), "runtime", "runtime.R"))

standin_root <- file.path(rt_build_dir(), "standin")

# A variant of the stand-in: the current Julia release, older file names,
# or one without a C API symbol ("no_<symbol>").
standin_variant <- function(name) {
  dir <- file.path(standin_root, name)
  switch(name,
    current = standin_current(),
    old = standin_build(dir, "libjulia.so.1.9.4", "libjulia.so.1"),
    internal = standin_build(dir, "libjulia-internal.so.1.7.3", "libjulia-internal.so.1"),
    internal_ijl = standin_build(dir, "libjulia-internal.so.1.9.4", "libjulia-internal.so.1",
                                 internal = TRUE),
    standin_build(dir, omit = sub("^no_", "", name))
  )
}

# Starts the runtime in this process, once, and binds tarvex to it.
bind_runtime <- function() {
  rt_start()
  if (!rt_is_julia()) standin_clear_faults()
  tarvex::tarvex_setup()
}

# Tests that need the stand-in's fault injection or call counts, and tests
# that need what only a real Julia does.
skip_unless_standin <- function(why = "needs the stand-in's faults or counts") {
  if (rt_is_julia()) skip(why)
}
skip_unless_julia <- function(why = "needs a real Julia") {
  if (!rt_is_julia()) skip(why)
}

# Runs fn(...) in a fresh R process that has the runtime layer (not yet
# started), with extra environment variables.
in_fresh_r <- function(fn, args = list(), env = character()) {
  callr::r(function(src, fn, args) {
    Sys.setenv(TARVEX_TEST_SRC = src)
    source(file.path(src, "runtime", "runtime.R"))
    environment(fn) <- globalenv()
    do.call(fn, args)
  }, list(Sys.getenv("TARVEX_TEST_SRC"), fn, args), env = c(callr::rcmd_safe_env(), env))
}

# In a fresh R process: starts the runtime and binds tarvex to it, then
# runs fn(...).
in_fresh_bound_r <- function(fn, args = list(), env = character()) {
  in_fresh_r(function(fn, args) {
    rt_start()
    tarvex::tarvex_setup()
    environment(fn) <- globalenv()
    do.call(fn, args)
  }, list(fn, args), env = env)
}
