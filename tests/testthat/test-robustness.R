bind_runtime()

test_that("bad input anywhere gives a clear error or a documented result", {
  live <- view_of(rt_array("Float64", 3, 1:3))
  released <- view_of(rt_array("Float64", 2))
  release(released)
  null_address <- new("externalptr")
  inputs <- list(
    NULL = NULL, number = 1.5, integer = 2L, string = "a", list = list(1),
    fun = function(x) x, env = new.env(), data_frame = data.frame(a = 1),
    compact = 1:10, sorted = sort(c(3, 1, 2)), null_address = null_address,
    empty_double = numeric(), empty_int = integer(), empty_string = character(),
    na = NA, nan = NaN, inf = Inf, negative = -1, huge = 1e300, two64 = 2^64,
    released = released, other_type = "a fresh Int32 view, made for each call"
  )
  input <- function(name) {
    if (name == "other_type") view_of(rt_array("Int32", 3, 1:3)) else inputs[[name]]
  }
  # Each function with what it may answer instead of an error.
  functions <- list(
    C_tarvex_create_ref = function(v) call_tarvex("C_tarvex_create", v, FALSE, NULL, NULL),
    C_tarvex_release = function(v) call_tarvex("C_tarvex_release", v),
    C_is_tarvex = function(v) call_tarvex("C_is_tarvex", v),
    C_tarvex_info = function(v) call_tarvex("C_tarvex_info", v),
    C_tarvex_set_gc_threshold = function(v) call_tarvex("C_tarvex_set_gc_threshold", v),
    tarvex = function(v) tarvex(v),
    tarvex_writeable = function(v) tarvex(rt_null_ref(), writeable = v),
    tarvex_names = function(v) tarvex(rt_null_ref(), names = v),
    tarvex_dimnames = function(v) tarvex(rt_null_ref(), dimnames = v),
    tarvex_release = function(v) tarvex_release(v),
    is_tarvex = function(v) is_tarvex(v),
    tarvex_info = function(v) tarvex_info(v),
    tarvex_set_gc_threshold = function(v) tarvex_set_gc_threshold(v)
  )
  is_flag <- function(v, got) is.logical(got) && length(got) == 1 && !is.na(got)
  documented <- list(
    C_is_tarvex = is_flag,
    is_tarvex = is_flag,
    C_tarvex_info = function(v, got) is.list(got) && length(got) == 5,
    tarvex_info = function(v, got) is.list(got) && length(got) == 5 ||
      is.data.frame(v) && identical(names(got), c("column", "kind", "type", "released")),
    C_tarvex_set_gc_threshold = function(v, got) is.null(got) && is.numeric(v) && !is.na(v[1]) && v[1] >= 0,
    tarvex_set_gc_threshold = function(v, got) is.numeric(got) && length(got) == 1,
    tarvex_release = function(v, got) is.null(got),
    C_tarvex_release = function(v, got) is.null(got)
  )
  threshold <- pressure()$threshold
  counted <- settled_bytes()
  for (fname in names(functions)) {
    for (iname in names(inputs)) {
      info <- paste(fname, "<-", iname)
      v <- input(iname)
      got <- tryCatch(withCallingHandlers(functions[[fname]](v),
                                          warning = function(w) invokeRestart("muffleWarning")),
                      error = function(e) e)
      if (inherits(got, "error")) {
        expect_match(conditionMessage(got), "^(tarvex|not a tarvex object)", info = info)
        expect_identical(pressure()$threshold, threshold, info = info)
      } else {
        ok <- documented[[fname]]
        expect_true(!is.null(ok) && ok(v, got), info = info)
        set_threshold(threshold)
      }
    }
    rm(v)
    expect_identical(settled_bytes(), counted, info = fname)
  }
  # the views passed around are as they were
  expect_identical(live[], c(1, 2, 3))
  expect_true(call_tarvex("C_tarvex_info", released)$released)
})

test_that("Julia's writes show at every kind of R read, nothing is cached", {
  ref <- rt_array("Float64", 6, 1:6)
  x <- view_of(ref)
  iref <- rt_array("Int32", c(2, 3), 1:6)
  y <- view_of(iref)
  for (round in 1:3) {
    value <- 10 * round
    rt_write(ref, 3, value)
    rt_write(iref, 5, value)
    expect_identical(x[3], value)                          # one element
    expect_identical(x[c(3, 1)], c(value, 1))              # a gather
    expect_identical(sum(x), 1 + 2 + value + 4 + 5 + 6)    # in Julia
    expect_identical(mean(x), mean(rt_read(ref)))     # through the data pointer
    expect_identical(y[1, 3], as.integer(value))
    expect_identical(colSums(y), c(3, 7, 6 + value))
  }
})

test_that("100,000 views created and dropped leave only what is reachable pinned", {
  gc()
  base <- pressure()$pinned_bytes
  pins <- live_pins()
  local_threshold(base + 1000 * 80)
  refs <- list(rt_array("Float64", 10), rt_array("Int32", 20))
  kept <- list()
  for (i in 1:100000) {
    v <- view_of(refs[[i %% 2 + 1]], writeable = i %% 3 == 0)
    if (i %% 2 == 0) release(v)
    if (i %% 10000 == 1) kept[[length(kept) + 1]] <- v
  }
  rm(v)
  gc()
  expect_identical(pressure()$pinned_bytes, base + 10 * 80)
  expect_equal(live_pins(), pins + 10)
  if (!rt_is_julia()) expect_equal(count_of("unknown_unpins"), 0)
  for (v in kept) release(v)
  expect_identical(pressure()$pinned_bytes, base)
})

test_that("a process that never binds, or unbinds, exits cleanly", {
  skip_on_os("windows")
  rscript <- file.path(R.home("bin"), "Rscript")
  run <- function(code) {
    out <- suppressWarnings(system2(rscript, c("-e", shQuote(code)), stdout = TRUE, stderr = TRUE))
    list(status = if (is.null(attr(out, "status"))) 0L else attr(out, "status"), out = out)
  }
  never <- run("library(tarvex); x <- 1:10; print(is_tarvex(x)); print(tarvex_gc_pressure()$pinned_bytes)")
  expect_identical(never$status, 0L)
  log <- tempfile()
  unbound <- run(sprintf(paste(
    "Sys.setenv(TARVEX_TEST_SRC = '%s'); source(file.path('%s', 'runtime', 'runtime.R'));",
    "rt_start(); library(tarvex); tarvex_setup(); if (!rt_is_julia()) standin_log('%s');",
    "x <- tarvex(rt_array('Float64', 4), writeable = TRUE); tarvex_shutdown()"),
    Sys.getenv("TARVEX_TEST_SRC"), Sys.getenv("TARVEX_TEST_SRC"), log))
  expect_identical(unbound$status, 0L)
  expect_false(file.exists(log))        # no finalizer called Julia after shutdown
})

test_that("unloading and reloading tarvex with live views keeps them working", {
  skip_on_os("windows")
  got <- in_fresh_bound_r(function() {
    pins <- rt_live_pins()
    library(tarvex)
    x <- tarvex(rt_array("Float64", 5, 1:5), writeable = TRUE)
    y <- tarvex(rt_array("Int32", 5, 1:5))
    detach("package:tarvex", unload = TRUE)
    unloaded <- !"tarvex" %in% loadedNamespaces()
    gc()
    library(tarvex)
    x[1] <- 10
    first <- c(x[1], y[5])
    rm(x, y)
    gc()
    z <- tarvex(rt_array("Float64", 2, 7))
    list(unloaded = unloaded, first = first, z = z[], pins = rt_live_pins() - pins)
  })
  expect_true(got$unloaded)
  expect_identical(got$first, c(10, 5))
  expect_identical(got$z, c(7, 7))
  expect_equal(got$pins, 1)
})
