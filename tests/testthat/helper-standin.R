# The stand-in Julia runtime: its R driver, its variants (built at first
# use), binding it into this process, and fresh R processes for what is
# decided once per process.
standin_src_dir <- normalizePath(test_path("..", "standin"))
Sys.setenv(TARVEX_STANDIN_SRC = standin_src_dir)
source(file.path(standin_src_dir, "standin.R"))
standin_root <- file.path(tempdir(), "standin")

standin_variant <- function(name) {
  dir <- file.path(standin_root, name)
  switch(name,
    current = standin_build(dir),
    old = standin_build(dir, "libjulia.so.1.9.4", "libjulia.so.1"),
    internal = standin_build(dir, "libjulia-internal.so.1.7.3", "libjulia-internal.so.1"),
    standin_build(dir, omit = sub("^no_", "", name))
  )
}

# Loads the current stand-in into this process, once, and binds to it.
bind_standin <- function() {
  if (is.null(.standin$dll)) standin_load(standin_variant("current"))
  standin_clear_faults()
  call_tarvex("C_tarvex_init_runtime")
}

# Runs fn(...) in a fresh R process that has the stand-in driver, with
# extra environment variables.
in_fresh_r <- function(fn, args = list(), env = character()) {
  callr::r(function(src, fn, args) {
    Sys.setenv(TARVEX_STANDIN_SRC = src)
    source(file.path(src, "standin.R"))
    environment(fn) <- globalenv()
    do.call(fn, args)
  }, list(standin_src_dir, fn, args), env = c(callr::rcmd_safe_env(), env))
}

