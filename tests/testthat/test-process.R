# What happens at R's exit and in forked children is per process.

test_that("R's exit unpins every live pin exactly once", {
  skip_on_os("windows")
  skip_unless_standin("the stand-in logs every unpin, up to R's last moment")
  log <- tempfile()
  ids <- in_fresh_r(function(path, log) {
    standin_load(path)
    call_tarvex("C_tarvex_init_runtime")
    standin_log(log)
    keep <- list(
      call_tarvex("C_tarvex_create", rt_array("Float64", 4), TRUE, NULL, NULL),
      call_tarvex("C_tarvex_create", rt_array("Float64", c(2, 2)), FALSE, NULL, NULL),
      call_tarvex("C_tarvex_create", rt_array("Int32", 3), TRUE, NULL, NULL),
      call_tarvex("C_tarvex_create", rt_array("Int32", 3), FALSE, NULL, NULL))
    released <- call_tarvex("C_tarvex_create", rt_array("Int32", 3), FALSE, NULL, NULL)
    call_tarvex("C_tarvex_release", released)
    assign("keep", keep, globalenv())
    standin_pin_ids()
  }, list(standin_variant("current"), log))
  expect_length(ids, 4)
  unpinned <- sub("^unpin ", "", readLines(log))
  expect_length(unpinned, 5)
  expect_setequal(unpinned[-1], ids)
})

test_that("forked children never call Julia and may not create views", {
  skip_on_os("windows")
  bind_runtime()
  dropped <- view_of(rt_array("Float64", 8))
  kept <- view_of(rt_array("Int32", 4, 1:4))
  ref <- rt_array("Float64", 2)
  pins <- settled_pins()
  foreign <- function() if (rt_is_julia()) 0 else count_of("foreign_calls")
  child <- parallel::mcparallel({
    rm(dropped)
    gc()                                   # runs the dropped view's finalizer
    release(kept)
    list(foreign = foreign(),
         create = error_of(view_of(ref)),
         kept = error_of(kept[1]))
  })
  got <- parallel::mccollect(child)[[1]]
  expect_equal(got$foreign, 0)
  expect_identical(got$create, paste(
    "tarvex: cannot create a view in a forked child process: Julia can only",
    "be called from the process that bound it. Do this in the parent process."))
  expect_identical(got$kept, access_error)
  # a child may not bind either; the parent stays bound
  rebound <- parallel::mcparallel({
    list(bind = error_of(call_tarvex("C_tarvex_init_runtime")),
         setup = error_of(tarvex_setup()),
         share = error_of(tarvex_share(c(1, 2))),
         foreign = foreign())
  })
  rebound <- parallel::mccollect(rebound)[[1]]
  refusal <- paste("tarvex: cannot bind Julia in a forked child process: Julia can only",
                   "be called from the process that started it. Do this in the parent process.")
  expect_identical(rebound$bind, refusal)
  expect_identical(rebound$setup, refusal)
  expect_match(rebound$share, "tarvex: cannot share in a forked child process", fixed = TRUE)
  expect_equal(rebound$foreign, 0)
  v <- view_of(ref)
  expect_identical(as.vector(v), c(0, 0))
  release(v)
  # the parent still holds both pins and reads the memory
  expect_equal(live_pins(), pins)
  expect_identical(kept[4], 4L)
  release(kept)
  release(dropped)
  expect_equal(live_pins(), pins - 2)
})

test_that("R's other exit finalizers may still use views; exit ends every pin", {
  skip_on_os("windows")
  log <- tempfile()
  out <- tempfile()
  status <- in_fresh_bound_r(function(log, out) {
    library(tarvex)
    first <- tarvex(rt_array("Float64", 3, 1:3))      # the exit sentinel comes with it
    e <- new.env()
    reg.finalizer(e, function(e) cat(sum(later), "\n", file = out), onexit = TRUE)
    later <- tarvex(rt_array("Float64", 4, 1:4))
    assign("keep", list(e, first, later), globalenv())
    assign("later", later, globalenv())
    if (!rt_is_julia()) standin_log(log)
    "exiting"
  }, list(log, out))
  expect_identical(status, "exiting")
  expect_identical(readLines(out), "10 ")
  if (!rt_is_julia()) expect_length(readLines(log), 2)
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
