bind_runtime()

# An R object shaped like the bridge's handle on a Julia array.
julia_object <- function(ref) {
  obj <- new.env()
  obj$id <- ref
  class(obj) <- "JuliaObject"
  obj
}

test_that("a view's life through the exported functions", {
  ref <- rt_array("Float64", c(2, 2), 1:4)
  gc()
  base <- tarvex_gc_pressure()$pinned_bytes
  x <- tarvex(julia_object(ref), writeable = TRUE, dimnames = list(c("a", "b"), NULL))
  expect_true(is_tarvex(x))
  expect_identical(tarvex_info(x), list(type = "Float64", length = 4, writeable = TRUE,
                                        released = FALSE, materialized = FALSE))
  expect_identical(x["b", 2], c(b = 4))
  x[1, 1] <- 10
  expect_identical(rt_read(ref)[1], 10)
  expect_identical(tarvex_gc_pressure()$pinned_bytes, base + 32)
  expect_null(tarvex_release(x))
  expect_identical(tarvex_gc_pressure()$pinned_bytes, base)
  expect_warning(tarvex_release(x), "already released")
  y <- tarvex(rt_array("Int32", 3, 1:3), names = c("p", "q", "r"))
  expect_identical(y, c(p = 1L, q = 2L, r = 3L))
  expect_false(is_tarvex(1:3))
})

test_that("tarvex_release() returns nothing visible for a view, a materialized one and a frame", {
  ref <- rt_array("Int64", 3, 1:3)
  expect_invisible(tarvex_release(tarvex(ref)))
  v <- tarvex(ref)
  expect_identical(v + 1, c(2, 3, 4))                    # materializes v
  expect_message(expect_invisible(tarvex_release(v)), "held a private copy of its data")
  expect_silent(expect_warning(tarvex_release(v), "already released"))
  # a data frame of another class too (a tibble's)
  df <- tarvex_frame(rt_table(list(x = rt_array("Float64", 2, 1:2))))
  class(df) <- c("tbl_df", "tbl", "data.frame")
  expect_invisible(tarvex_release(df))
  expect_true(tarvex_info(df$x)$released)
  expect_error(tarvex_release(1:3), "not a tarvex object", fixed = TRUE)
})

test_that("bad arguments are refused before anything is pinned", {
  ref <- rt_array("Float64", 3)
  bad <- list(
    list(args = list(x = 1:3), msg = "'x' must be a JuliaObject"),
    list(args = list(x = NULL), msg = "'x' must be a JuliaObject"),
    list(args = list(x = julia_object(NULL)), msg = "'x' must be a JuliaObject"),
    list(args = list(x = structure(new.env(), class = "JuliaObject")), msg = "'x' must be a JuliaObject"),
    list(args = list(x = ref, writeable = NA), msg = "'writeable' must be TRUE or FALSE"),
    list(args = list(x = ref, writeable = "yes"), msg = "'writeable' must be TRUE or FALSE"),
    list(args = list(x = ref, writeable = c(TRUE, FALSE)), msg = "'writeable' must be TRUE or FALSE"),
    list(args = list(x = ref, writeable = 1), msg = "'writeable' must be TRUE or FALSE"),
    list(args = list(x = ref, names = list("a")), msg = "'names' must be NULL or an atomic vector"),
    list(args = list(x = ref, names = sum), msg = "'names' must be NULL or an atomic vector"),
    list(args = list(x = ref, dimnames = "a"), msg = "'dimnames' must be NULL or a list")
  )
  pins <- settled_pins()
  for (case in bad) {
    expect_error(do.call(tarvex, case$args), case$msg, fixed = TRUE, info = case$msg)
  }
  expect_equal(live_pins(), pins)
  expect_error(tarvex(rt_null_ref()), "tarvex: NULL Julia object", fixed = TRUE)
  expect_error(tarvex(julia_object(rt_null_ref())), "tarvex: NULL Julia object", fixed = TRUE)
})

test_that("an R value, as JuliaCall returns by default, is refused with the way to the Julia object", {
  # what julia_eval("rand(3)") and its kin give with need_return = "R"
  values <- list(vector = c(0.1, 0.2), matrix = matrix(1:4, 2), list = list(1, "a"),
                 strings = c("a", "b"), frame = data.frame(x = 1:2), none = NULL)
  for (what in names(values)) {
    for (f in list(tarvex, tarvex_frame)) {
      expect_error(f(values[[what]]), paste0(
        "tarvex: 'x' must be a JuliaObject or its external pointer, not an R value: JuliaCall ",
        "copies Julia's values into R unless asked for the Julia object, as with ",
        "julia_eval(code, need_return = \"Julia\")"), fixed = TRUE, info = what)
    }
  }
  # other objects are not R values JuliaCall made
  expect_error(tarvex(sum), "tarvex: 'x' must be a JuliaObject or its external pointer", fixed = TRUE)
  expect_false(grepl("need_return", error_of(tarvex(globalenv()))))
})

test_that("the threshold setter checks its argument and returns the old value", {
  old <- tarvex_set_gc_threshold(1e6)
  on.exit(tarvex_set_gc_threshold(old))
  expect_identical(tarvex_gc_pressure()$threshold, 1e6)
  expect_identical(tarvex_set_gc_threshold(Inf), 1e6)
  expect_identical(tarvex_set_gc_threshold(2^63), Inf)
  for (bad in list(-1, NA, NaN, 2^64, -Inf, "1", c(1, 2), numeric(), NULL, TRUE)) {
    expect_error(tarvex_set_gc_threshold(bad), "tarvex: 'bytes' must be a single number",
                 fixed = TRUE, info = deparse(bad))
  }
  expect_identical(tarvex_gc_pressure()$threshold, 2^63)
})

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
