bind_runtime()

test_that("unloading the library leaves old views inert and R alive", {
  skip_on_os("windows")
  log <- tempfile()
  got <- in_fresh_bound_r(function(log) {
    library(tarvex)
    if (!rt_is_julia()) standin_log(log)
    pins <- rt_live_pins()
    keep <- tarvex(rt_array("Float64", 4, 1:4))
    tarvex(rt_array("Float64", 4))                   # garbage
    library.dynam.unload("tarvex", system.file(package = "tarvex"))
    gc()
    used <- error_of(keep[1])
    assign("keep", keep, globalenv())                     # ended at exit
    list(used = used, pins = rt_live_pins() - pins)
  }, list(log))
  expect_match(got$used, "no ALTREP", fixed = TRUE)
  expect_equal(got$pins, 1)
  if (!rt_is_julia()) expect_length(readLines(log), 2)    # R exited cleanly
})

test_that("tarvex loaded again after an unload makes working views, however often", {
  skip_on_os("windows")
  got <- in_fresh_r(function() {
    rt_start()
    types <- c("Float64", "Int32", "Float32", "Int64", "UInt32", "Int8", "Int16", "UInt16",
               "Bool", "UInt8", "ComplexF64", "ComplexF32")
    vapply(1:4, function(k) {
      library(tarvex)
      tarvex_setup()
      refs <- lapply(types, function(type) rt_array(type, 6, c(1, 0, 1, 1, 0, 1)))
      refs <- c(refs, lapply(refs, function(ref) rt_view(ref, c(1, 3, 5))))
      views <- lapply(refs, tarvex)
      read <- all(mapply(function(v, ref) identical(v[], rt_read(ref)), views, refs))
      lapply(views, tarvex_release)
      unloadNamespace("tarvex")
      library.dynam.unload("tarvex", system.file(package = "tarvex"))
      read
    }, TRUE)
  })
  expect_identical(got, rep(TRUE, 4))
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
