# Binding is decided once per process, so each case runs in a fresh R.

# The contract version the shipped module declares.
contract_version <- function() {
  lines <- readLines(system.file("julia", "TarvexSupport.jl", package = "tarvex"))
  as.integer(sub("^const contract_version = ", "", grep("^const contract_version = ", lines, value = TRUE)))
}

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

test_that("the routines are registered with their arities, the documented eight first", {
  routines <- getDLLRegisteredRoutines("tarvex")$.Call
  documented <- c(C_tarvex_init_runtime = 0, C_tarvex_shutdown = 0, C_tarvex_create = 4,
                  C_tarvex_release = 1, C_is_tarvex = 1, C_tarvex_info = 1,
                  C_tarvex_set_gc_threshold = 1, C_tarvex_gc_pressure = 0)
  arity <- vapply(routines, `[[`, 0, "numParameters")
  expect_identical(names(routines)[1:8], names(documented))
  expect_equal(unname(arity[1:8]), unname(documented))
  expect_equal(arity[names(routines) %in% c("C_tarvex", "C_tarvex_create_integer64",
                                          "C_tarvex_set", "C_tarvex_share", "C_tarvex_unroot",
                                          "C_tarvex_shares", "C_tarvex_load_module")],
               c(5, 4, 3, 3, 1, 0, 1), ignore_attr = TRUE)
  expect_length(getDLLRegisteredRoutines("tarvex")$.C, 0)
  expect_error(getNativeSymbolInfo("tarvex_count_pin", "tarvex"))
  expect_type(.Call("C_tarvex_gc_pressure", PACKAGE = "tarvex"), "list")
})

test_that("binding finds the runtime under every file name Julia uses", {
  skip_on_os(c("windows", "mac"))
  skip_unless_standin("the file names are the stand-in's")
  for (variant in c("current", "old", "internal", "internal_ijl")) {
    got <- bind_fresh(standin_variant(variant))
    expect_identical(got$result, "ok", info = variant)
    # pin, unpin, unpin_all, layout, error_text, min, max, share, unroot,
    # bound, frame_of, frame_done and share_table
    expect_equal(got$counts[["jl_eval_string"]], 13, info = variant)
    expect_equal(got$counts[["layout"]], 1, info = variant)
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
  skip_unless_standin()
  got <- bind_fresh(standin_variant("no_jl_string_ptr"))
  expect_identical(got$result, paste(
    "tarvex: failed to resolve Julia symbol 'jl_string_ptr'.",
    "Is julia_setup() initialized?"))
  expect_equal(got$counts[["jl_eval_string"]], 0)
})

test_that("a missing support module stops the bind before jl_unbox_float64 is looked up", {
  skip_on_os(c("windows", "mac"))
  skip_unless_standin()
  msg <- "tarvex: failed to resolve TarvexSupport functions. Is TarvexSupport loaded?"
  got <- bind_fresh(standin_variant("no_jl_unbox_float64"), list(no_module = 1))
  expect_identical(got$result, msg)
  # with the module, the variant's missing symbol is what stops it
  got <- bind_fresh(standin_variant("no_jl_unbox_float64"))
  expect_match(got$result, "'jl_unbox_float64'", fixed = TRUE)
})

test_that("binding succeeds without the reductions", {
  skip_on_os(c("windows", "mac"))
  skip_unless_standin()
  got <- bind_fresh(standin_variant("current"), list(no_reductions = 1))
  expect_identical(got$result, "ok")
})

test_that("a module whose structs or element types differ from tarvex's is refused, named", {
  skip_on_os(c("windows", "mac"))
  skip_unless_standin("the stand-in can answer wrongly")
  v <- contract_version()
  cases <- list(
    list(fault = list(layout_name = "PinCall.id"), msg = "PinCall.id is (32, 8) there, (24, 8) here"),
    list(fault = list(layout_name = "ShareCall"), msg = "ShareCall is (88, 0) there, (80, 0) here"),
    list(fault = list(layout_name = "Float32"), msg = "Float32 is (11, 4) there, (3, 4) here"),
    list(fault = list(layout_missing = "LayoutCall.generation"),
         msg = "it has no LayoutCall.generation"),
    list(fault = list(layout_missing = "ComplexF32"), msg = "it has no ComplexF32"),
    list(fault = list(layout_name = "contract"),
         msg = sprintf("its contract is version %d, this tarvex's is %d", v + 8, v)),
    list(fault = list(layout_missing = "contract"),
         msg = sprintf("it has no contract version; this tarvex's is %d", v)))
  for (case in cases) {
    got <- bind_fresh(standin_variant("current"), case$fault)
    expect_identical(got$result, paste0(
      "tarvex: the TarvexSupport module loaded in Julia does not match this version of tarvex (",
      case$msg, "). Load the one shipped with tarvex: tarvex_setup() does."), info = case$msg)
  }
  # and nothing is called after a refused bind
  got <- in_fresh_r(function(path) {
    standin_load(path)
    standin_fault("layout_name", "PinCall")
    bind <- error_of(call_tarvex("C_tarvex_init_runtime"))
    ref <- rt_array("Float64", 2)
    list(bind = bind, create = error_of(call_tarvex("C_tarvex_create", ref, FALSE, NULL, NULL)),
         pins = standin_counts()[["pin"]])
  }, list(standin_variant("current")))
  expect_match(got$bind, "PinCall is", fixed = TRUE)
  expect_match(got$create, "the Julia runtime is not bound", fixed = TRUE)
  expect_equal(got$pins, 0)
})

test_that("shutdown then bind again resolves the support functions again", {
  skip_on_os(c("windows", "mac"))
  skip_unless_standin()
  got <- in_fresh_r(function(path) {
    standin_load(path)
    call_tarvex("C_tarvex_init_runtime")
    call_tarvex("C_tarvex_shutdown")
    call_tarvex("C_tarvex_shutdown")
    call_tarvex("C_tarvex_init_runtime")
    standin_counts()
  }, list(standin_variant("current")))
  expect_equal(got[["jl_eval_string"]], 26)
})

test_that("loading the module file again needs no new bind: its new functions are used", {
  got <- in_fresh_bound_r(function() {
    old <- tarvex::tarvex(rt_array("Float64", 2, 1:2))
    module <- system.file("julia", "TarvexSupport.jl", package = "tarvex")
    call_tarvex("C_tarvex_load_module", module)
    new <- tarvex::tarvex(rt_array("Float64", 2, 3:4))
    values <- c(old[], new[])
    pins <- rt_live_pins()
    tarvex::tarvex_release(old)
    tarvex::tarvex_release(new)
    list(values = values, pins = pins - rt_live_pins(),
         evals = if (!rt_is_julia()) standin_counts()[["jl_eval_string"]])
  })
  expect_identical(got$values, c(1, 2, 3, 4))
  expect_equal(got$pins, 2)
  # the bind's thirteen, the include, and thirteen after the load
  if (!rt_is_julia()) expect_equal(got$evals, 27)
})

test_that("a module loaded again that no longer matches is not called until a bind says why", {
  skip_unless_standin("the stand-in can answer wrongly")
  got <- in_fresh_r(function(path) {
    standin_load(path)
    call_tarvex("C_tarvex_init_runtime")
    ref <- rt_array("Float64", 2)
    standin_fault("layout_name", "PinCall.data")
    standin_reload_module()                 # the new file's structs differ
    pins <- standin_counts()[["pin"]]
    list(create = error_of(call_tarvex("C_tarvex_create", ref, FALSE, NULL, NULL)),
         pins = standin_counts()[["pin"]] - pins,
         bind = error_of(call_tarvex("C_tarvex_init_runtime")))
  }, list(standin_variant("current")))
  expect_match(got$create, "TarvexSupport, loaded again, no longer matches this tarvex",
               fixed = TRUE)
  expect_equal(got$pins, 0)
  expect_match(got$bind, "PinCall.data is (40, 8) there, (32, 8) here", fixed = TRUE)
})

test_that("binding_state() names each state of the binding, for bug reports", {
  skip_on_os("windows")
  got <- in_fresh_r(function() {
    state <- function() tarvex:::binding_state()$state
    states <- c(load = state())
    rt_start()
    tarvex::tarvex_setup()
    states["bind"] <- state()
    bound <- tarvex:::binding_state()
    call_tarvex("C_tarvex_load_module", system.file("julia", "TarvexSupport.jl", package = "tarvex"))
    states["module loaded again"] <- state()
    tarvex::tarvex_release(tarvex::tarvex(rt_array("Float64", 2)))
    states["a call after it"] <- state()
    child <- parallel::mcparallel(tarvex:::binding_state()$state)
    states["forked child"] <- parallel::mccollect(child)[[1]]
    tarvex::tarvex_shutdown()
    states["shutdown"] <- state()
    list(states = states, bound = bound)
  })
  expect_identical(got$states, c(load = "unbound", bind = "bound", "module loaded again" = "stale",
                                 "a call after it" = "bound", "forked child" = "forked child",
                                 shutdown = "unbound"))
  expect_true(got$bound$library_found)
  expect_true(all(c("pin", "unpin", "layout", "error_text") %in% got$bound$functions))
  expect_equal(got$bound$module_loads, got$bound$bound_at)
})

test_that("binding_state() says partly bound after a bind that stopped", {
  skip_on_os(c("windows", "mac"))
  skip_unless_standin("the stand-in can answer wrongly")
  got <- in_fresh_r(function(path) {
    standin_load(path)
    standin_fault("layout_name", "PinCall")
    error_of(call_tarvex("C_tarvex_init_runtime"))
    tarvex:::binding_state()
  }, list(standin_variant("current")))
  expect_identical(got$state, "partly bound")
  expect_length(got$functions, 0)
})

bind_runtime()

test_that("setup never starts a Julia: it reports what is missing", {
  skip_on_os(c("windows", "mac"))
  # JuliaCall and a julia on the PATH, where installed, must stay unused.
  got <- in_fresh_r(function() {
    setup <- error_of(tarvex::tarvex_setup())
    list(setup = setup, maps = grep("libjulia", readLines("/proc/self/maps"), value = TRUE),
         juliacall = isNamespaceLoaded("JuliaCall"))
  })
  expect_identical(got$setup, paste(
    "tarvex: cannot find loaded Julia library (libjulia.so).",
    "Is julia_setup() initialized?"))
  expect_length(got$maps, 0)
  expect_false(got$juliacall)
})

test_that("setup loads the shipped module into a running Julia, binds, and shutdown unbinds", {
  skip_on_os(c("windows", "mac"))
  skip_unless_standin("the stand-in can be loaded without the module, or not started")
  got <- in_fresh_r(function(path) {
    standin_load(path)
    standin_fault("not_started")
    not_started <- error_of(tarvex::tarvex_setup())
    standin_clear_faults()
    standin_fault("no_module")
    setup <- tarvex::tarvex_setup()
    loads <- standin_counts()[["include"]]
    view <- tarvex::tarvex(rt_array("Float64", 2))
    tarvex::tarvex_shutdown()
    list(not_started = not_started, setup = setup, loads = loads,
         juliacall = isNamespaceLoaded("JuliaCall"),
         after = error_of(tarvex::tarvex(rt_array("Float64", 2))),
         bad_file = error_of(.Call(getFromNamespace("C_tarvex_load_module", "tarvex"),
                                   file.path(tempdir(), "none.jl"))))
  }, list(standin_variant("current")))
  expect_identical(got$not_started, paste(
    "tarvex: the Julia library is loaded, but Julia has not been started.",
    "Is julia_setup() initialized?"))
  expect_true(got$setup)
  expect_equal(got$loads, 1)
  expect_false(got$juliacall)
  expect_match(got$after, "the Julia runtime is not bound", fixed = TRUE)
  expect_match(got$bad_file, "tarvex: Julia could not load .*none.jl: SystemError: opening file")
})

test_that("loading the module again keeps every pin, and ids never repeat", {
  old <- view_of(rt_array("Float64", 3, 1:3))
  call_tarvex("C_tarvex_load_module", system.file("julia", "TarvexSupport.jl", package = "tarvex"))
  bind_runtime()
  new <- view_of(rt_array("Float64", 3, 4:6))
  expect_identical(c(old[], new[]), as.double(1:6))
  base <- settled_bytes()
  pins <- live_pins()
  release(old)
  release(new)
  expect_equal(pressure()$pinned_bytes, base - 48)
  expect_equal(live_pins(), pins - 2)
  if (!rt_is_julia()) expect_equal(count_of("unknown_unpins"), 0)
})

test_that("creation is refused unless the runtime is bound", {
  ref <- rt_array("Float64", 2)
  call_tarvex("C_tarvex_shutdown")
  on.exit(bind_runtime())
  pins <- live_pins()
  expect_error(view_of(ref), "tarvex: the Julia runtime is not bound", fixed = TRUE)
  if (!rt_is_julia()) {
    # a bind that fails leaves it unbound
    standin_fault("no_module")
    expect_error(call_tarvex("C_tarvex_init_runtime"), "TarvexSupport")
    expect_error(view_of(ref), "tarvex: the Julia runtime is not bound", fixed = TRUE)
  }
  expect_equal(live_pins(), pins)
  bind_runtime()
  expect_identical(as.vector(view_of(ref)), c(0, 0))
})

test_that("setup loads the shipped module over one of another contract version", {
  skip_on_os(c("windows", "mac"))
  skip_unless_julia("the stand-in reads no module file")
  stale <- tempfile("TarvexSupport", fileext = ".jl")
  shipped <- readLines(system.file("julia", "TarvexSupport.jl", package = "tarvex"))
  writeLines(sub("^const contract_version = .*$", "const contract_version = 0", shipped), stale)
  expect_false(identical(readLines(stale), shipped))
  got <- in_fresh_r(function(stale) {
    rt_start()
    call_tarvex("C_tarvex_load_module", stale)
    stale_bind <- error_of(call_tarvex("C_tarvex_init_runtime"))
    setup <- tarvex::tarvex_setup()
    v <- tarvex::tarvex(rt_array("Float64", 3, 1:3))
    list(stale_bind = stale_bind, setup = setup, state = tarvex:::binding_state()$state,
         values = v[])
  }, list(stale))
  expect_match(got$stale_bind, sprintf("(its contract is version 0, this tarvex's is %d)",
                                       contract_version()), fixed = TRUE)
  expect_true(got$setup)
  expect_identical(got$state, "bound")
  expect_identical(got$values, c(1, 2, 3))
})

test_that("setup says so when the shipped module it loaded does not bind either", {
  skip_on_os(c("windows", "mac"))
  skip_unless_standin("the stand-in can answer wrongly")
  got <- in_fresh_r(function(path) {
    standin_load(path)
    standin_fault("layout_name", "contract")   # answered by every module file loaded
    setup <- error_of(tarvex::tarvex_setup())
    list(setup = setup, loads = standin_counts()[["include"]],
         module = system.file("julia", "TarvexSupport.jl", package = "tarvex"))
  }, list(standin_variant("current")))
  expect_identical(got$setup, paste0(
    "tarvex: tarvex_setup() loaded the TarvexSupport shipped with tarvex (", got$module,
    "), and the bind still failed: the TarvexSupport module loaded in Julia does not match ",
    "this version of tarvex (its contract is version ", contract_version() + 8, ", this ",
    "tarvex's is ", contract_version(), "). Reinstall tarvex, so that its library and its ",
    "TarvexSupport.jl come from one build."))
  expect_equal(got$loads, 1)
})
