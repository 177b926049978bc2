bind_runtime()

test_that("the counter and threshold start at their load-time values", {
  got <- in_fresh_r(function() call_tarvex("C_tarvex_gc_pressure"))
  expect_identical(got, list(pinned_bytes = 0, threshold = 10737418240, shared_bytes = 0))
})

test_that("passing the threshold forces a collection, reaching it does not", {
  skip_unless_standin()
  # A view nobody reaches, 80 bytes; returns its pin id.
  orphan <- function() {
    before <- standin_pin_ids()
    view_of(rt_array("Float64", 10))
    setdiff(standin_pin_ids(), before)
  }
  x <- view_of(rt_array("Float64", 100))
  base <- settled_bytes()
  local_threshold(base + 80 + 800)
  first <- orphan()
  y <- view_of(rt_array("Float64", 100))    # reaches the threshold exactly
  expect_true(first %in% standin_pin_ids())
  expect_equal(pressure()$pinned_bytes, base + 880)

  set_threshold(base + 80 + 800 + 80 + 8 - 1)    # one byte below the next count
  second <- orphan()
  z <- view_of(rt_array("Float64", 1))
  expect_false(any(c(first, second) %in% standin_pin_ids()))
  expect_equal(pressure()$pinned_bytes, base + 808)

  set_threshold(0)
  third <- suppressWarnings(orphan())
  w <- suppressWarnings(view_of(rt_array("Int32", 1)))   # live views stay above 0
  expect_false(third %in% standin_pin_ids())
})

test_that("thresholds are unsigned 64-bit byte counts; anything else is refused", {
  local_threshold(2^63 + 2^12)
  expect_identical(pressure()$threshold, 2^63 + 2^12)
  set_threshold(c(123, 456))
  expect_identical(pressure()$threshold, 123)
  set_threshold(7L)
  expect_identical(pressure()$threshold, 7)
  for (bad in list(NA_real_, NaN, -1, -0.5, 2^64, -Inf, NA_integer_, numeric(),
                   "1000", TRUE, NULL, list(1), factor("a"))) {
    expect_error(set_threshold(bad), "tarvex: the threshold must be a number of bytes",
                 fixed = TRUE, info = deparse(bad))
    expect_identical(pressure()$threshold, 7)
  }
  set_threshold(Inf)
  expect_identical(pressure()$threshold, Inf)
})

test_that("releasing more bytes than counted leaves the counter at 0", {
  skip_unless_standin()
  on.exit(standin_clear_faults())
  gc()
  # Views pinned for more than the counter holds: Julia reports 1 byte each
  # at pin time but frees the full size.
  standin_fault("nbytes", 1)
  views <- lapply(1:3, function(i) view_of(rt_array("Float64", 1000)))
  standin_clear_faults()
  for (v in views) release(v)
  expect_identical(pressure()$pinned_bytes, 0)
})

test_that("short-lived views under a small threshold neither pile up nor leak", {
  gc()
  base <- pressure()$pinned_bytes
  local_threshold(base + 10 * 800)
  ref <- rt_array("Float64", 100)
  high <- 0
  for (i in 1:3000) {
    v <- view_of(ref)
    if (i %% 3 == 0) release(v)
    high <- max(high, pressure()$pinned_bytes)
  }
  expect_lte(high, base + 11 * 800)
  rm(v)
  gc()
  expect_identical(pressure()$pinned_bytes, base)
  if (!rt_is_julia()) expect_equal(count_of("unknown_unpins"), 0)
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

test_that("a collection that leaves views above the threshold warns once", {
  x <- view_of(rt_array("Float64", 100))
  base <- settled_bytes()
  local_threshold(base - 1)
  expect_warning(y <- view_of(rt_array("Float64", 1)),
                 "tarvex_set_gc_threshold()", fixed = TRUE)
  expect_silent(z <- view_of(rt_array("Float64", 1)))
  release(x); release(y); release(z)                       # below again
  expect_warning(x <- view_of(rt_array("Float64", 100)),
                 "more than the collection threshold")
  release(x)
})

test_that("an infinite threshold never collects", {
  local_threshold(Inf)
  pins <- settled_pins()
  for (i in 1:3) view_of(rt_array("Float64", 1e4))
  expect_equal(live_pins(), pins + 3)
  gc()
  expect_equal(live_pins(), pins)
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
