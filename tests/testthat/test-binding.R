# Binding is decided once per process, so each case runs in a fresh R.

bind_fresh <- function(path = "", faults = list(), env = character()) {
  in_fresh_r(function(path, faults) {
    if (nzchar(path)) standin_load(path)
    for (f in names(faults)) standin_fault(f, faults[[f]])
    result <- error_of(call_tarvex("C_tarvex_init_runtime"))
    maps <- grep("libjulia", readLines("/proc/self/maps"), value = TRUE)
    list(result = result, maps = maps,
         counts = if (nzchar(path)) standin_counts())
  }, list(path, faults), env = env)
}

test_that("the routines are registered in order, with lookup by name off", {
  routines <- getDLLRegisteredRoutines("tarvex")
  expect_equal(names(routines$.Call), c(
    "C_tarvex_init_runtime", "C_tarvex_shutdown", "C_tarvex_create",
    "C_tarvex_release", "C_is_tarvex", "C_tarvex_info",
    "C_tarvex_set_gc_threshold", "C_tarvex_gc_pressure", "C_tarvex_set", "C_tarvex_share",
    "C_tarvex_unroot", "C_tarvex_shares", "C_tarvex_load_module"))
  expect_equal(vapply(routines$.Call, `[[`, 0, "numParameters"),
               c(0, 0, 5, 1, 1, 1, 1, 0, 3, 3, 1, 0, 1), ignore_attr = TRUE)
  expect_length(routines$.C, 0)
  expect_error(getNativeSymbolInfo("tarvex_track_alloc", "tarvex"))
  expect_type(.Call("C_tarvex_gc_pressure", PACKAGE = "tarvex"), "list")
})

test_that("binding finds the runtime under every file name Julia uses", {
  skip_on_os(c("windows", "mac"))
  for (variant in c("current", "old", "internal")) {
    got <- bind_fresh(standin_variant(variant))
    expect_identical(got$result, "ok", info = variant)
    # pin, unpin, min, max, error_text and the five share functions
    expect_equal(got$counts[["jl_eval_string"]], 10, info = variant)
  }
})

test_that("with no runtime loaded binding fails and loads nothing", {
  skip_on_os(c("windows", "mac"))
  lib <- file.path(tempfile("ldpath"))
  dir.create(lib)
  for (name in c("libjulia.so", "libjulia.so.1", "libjulia.so.1.11"))
    file.copy(standin_variant("current"), file.path(lib, name))
  got <- bind_fresh(env = c(LD_LIBRARY_PATH = lib))
  expect_identical(got$result, paste(
    "tarvex: cannot find loaded Julia library (libjulia.so).",
    "Is julia_setup() initialized?"))
  expect_length(got$maps, 0)
})

test_that("a missing C API symbol is named", {
  skip_on_os(c("windows", "mac"))
  got <- bind_fresh(standin_variant("no_jl_get_field"))
  expect_identical(got$result, paste(
    "tarvex: failed to resolve Julia symbol 'jl_get_field'.",
    "Is julia_setup() initialized?"))
  expect_equal(got$counts[["jl_eval_string"]], 0)
})

test_that("a missing support module stops the bind before jl_unbox_float64 is looked up", {
  skip_on_os(c("windows", "mac"))
  msg <- "tarvex: failed to resolve TarvexSupport functions. Is TarvexSupport loaded?"
  got <- bind_fresh(standin_variant("no_jl_unbox_float64"), list(no_module = 1))
  expect_identical(got$result, msg)
  # without the module, the variant's missing symbol is what stops it
  got <- bind_fresh(standin_variant("no_jl_unbox_float64"))
  expect_match(got$result, "'jl_unbox_float64'", fixed = TRUE)
})

test_that("binding succeeds without the reductions", {
  skip_on_os(c("windows", "mac"))
  got <- bind_fresh(standin_variant("current"), list(no_reductions = 1))
  expect_identical(got$result, "ok")
})

test_that("shutdown then bind again resolves the support functions again", {
  skip_on_os(c("windows", "mac"))
  got <- in_fresh_r(function(path) {
    standin_load(path)
    call_tarvex("C_tarvex_init_runtime")
    call_tarvex("C_tarvex_shutdown")
    call_tarvex("C_tarvex_shutdown")
    call_tarvex("C_tarvex_init_runtime")
    standin_counts()
  }, list(standin_variant("current")))
  expect_equal(got[["jl_eval_string"]], 20)
})
