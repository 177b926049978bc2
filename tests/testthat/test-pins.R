bind_standin()

# Pins still held in Julia, counted by the stand-in.
live_pins <- function() count_of("live_pins")

test_that("pins released or collected while unbound end at the next bind", {
  on.exit(bind_standin())
  base <- settled_bytes()
  pins <- live_pins()
  released <- view_of(standin_array("Float64", 1000))
  view_of(standin_array("Int32", 1000))          # garbage at once
  call_tarvex("C_tarvex_shutdown")
  release(released)
  gc()
  expect_true(info_of(released)$released)
  # nothing was ended in Julia: the pins and their bytes are still there
  expect_equal(live_pins(), pins + 2)
  expect_equal(pressure()$pinned_bytes, base + 12000)
  bind_standin()
  expect_equal(live_pins(), pins)
  expect_equal(pressure()$pinned_bytes, base)
  expect_equal(count_of("unknown_unpins"), 0)
})

test_that("an unpin that Julia refuses keeps the pin until the next bind, said at the next call", {
  on.exit({ standin_clear_faults(); bind_standin() })
  base <- settled_bytes()
  pins <- live_pins()
  x <- view_of(standin_array("Float64", 10))
  standin_fault("unpin_throws")
  expect_warning(release(x), "tarvex: Julia could not end 1 pin (stand-in failure)", fixed = TRUE)
  expect_true(info_of(x)$released)
  expect_equal(live_pins(), pins + 1)
  # a finalizer raises nothing, even where warnings are errors; the next
  # call says what happened
  withr::with_options(list(warn = 2), {
    view_of(standin_array("Float64", 10))
    expect_silent(gc())
  })
  expect_warning(y <- view_of(standin_array("Int32", 1)), "could not end 1 pin")
  expect_equal(live_pins(), pins + 3)
  standin_clear_faults()
  release(y)
  bind_standin()
  expect_equal(live_pins(), pins)
  expect_equal(pressure()$pinned_bytes, base)
})

test_that("a pin that Julia no longer holds counts as ended", {
  base <- settled_bytes()
  x <- view_of(standin_array("Float64", 100))
  standin_forget_pins()
  expect_silent(release(x))
  expect_equal(pressure()$pinned_bytes, base)
  expect_equal(count_of("unknown_unpins"), 1)
  standin_reset_counts()
})

test_that("Julia's reason for refusing a pin is in the message", {
  on.exit(bind_standin())
  pins <- live_pins()
  parent <- standin_array("Float64", 4, 1:4)
  expect_error(view_of(standin_view(parent, "Float64", 4, 2)), paste(
    "tarvex: Julia pin failed: ArgumentError: the elements of a ReinterpretArray",
    "are not aligned to their size"), fixed = TRUE)
  standin_fault("pin_throws")
  expect_error(view_of(parent), "tarvex: Julia pin failed: stand-in failure", fixed = TRUE)
  # a module without error_text: Julia's reason is not at hand
  standin_fault("no_error_text")
  call_tarvex("C_tarvex_init_runtime")
  expect_error(view_of(parent), "^tarvex: Julia pin failed$")
  bind_standin()
  expect_equal(live_pins(), pins)
})

test_that("a view into a larger array counts the bytes the pin keeps alive", {
  base <- settled_bytes()
  parent <- standin_array("Float64", 100, 1:100)
  part <- view_of(standin_view(parent, "Float64", 80, 5))
  expect_identical(part[], as.double(11:15))
  expect_equal(pressure()$pinned_bytes, base + 800)
  release(part)
  expect_equal(pressure()$pinned_bytes, base)
})

test_that("loading the module again keeps every pin, and ids never repeat", {
  on.exit(bind_standin())
  old <- view_of(standin_array("Float64", 3, 1:3))
  standin_reload_module()
  bind_standin()
  new <- view_of(standin_array("Float64", 3, 4:6))
  expect_identical(c(old[], new[]), as.double(1:6))
  base <- settled_bytes()
  release(old)
  release(new)
  expect_equal(pressure()$pinned_bytes, base - 48)
  expect_equal(count_of("unknown_unpins"), 0)
})

test_that("a Ctrl-C that Julia caught stops R, and loses no pin", {
  on.exit({ standin_clear_faults(); bind_standin() })
  interrupted <- function(expr) {
    tryCatch({ expr; "finished" }, interrupt = function(e) "interrupt",
             error = function(e) conditionMessage(e))
  }
  x <- view_of(standin_array("Float64", 3, 1:3))
  pins <- live_pins()
  standin_fault("reduce_throws", 2)
  expect_identical(interrupted(min(x)), "interrupt")       # not R's answer
  standin_clear_faults()
  standin_fault("pin_throws", 2)
  expect_identical(interrupted(view_of(standin_array("Float64", 2))), "interrupt")
  expect_equal(live_pins(), pins)
  standin_clear_faults()
  standin_fault("unpin_throws", 2)
  expect_identical(suppressWarnings(interrupted(release(x))), "interrupt")
  expect_equal(live_pins(), pins)                          # still pinned, queued
  standin_clear_faults()
  bind_standin()
  expect_equal(live_pins(), pins - 1)
})

test_that("a collection that leaves views above the threshold warns once", {
  x <- view_of(standin_array("Float64", 100))
  base <- settled_bytes()
  local_threshold(base - 1)
  expect_warning(y <- view_of(standin_array("Float64", 1)),
                 "tarvex_set_gc_threshold()", fixed = TRUE)
  expect_silent(z <- view_of(standin_array("Float64", 1)))
  release(x); release(y); release(z)                       # below again
  expect_warning(x <- view_of(standin_array("Float64", 100)),
                 "more than the collection threshold")
  release(x)
})

test_that("an infinite threshold never collects", {
  local_threshold(Inf)
  pins <- settled_count("live_pins")
  for (i in 1:3) view_of(standin_array("Float64", 1e4))
  expect_equal(live_pins(), pins + 3)
  gc()
  expect_equal(live_pins(), pins)
})

test_that("unloading the library leaves old views inert and R alive", {
  skip_on_os("windows")
  log <- tempfile()
  got <- in_fresh_r(function(path, log) {
    standin_load(path)
    library(tarvex)
    tarvex_setup()
    standin_log(log)
    keep <- tarvex(standin_array("Float64", 4, 1:4))
    tarvex(standin_array("Float64", 4))                   # garbage
    library.dynam.unload("tarvex", system.file(package = "tarvex"))
    gc()
    used <- error_of(keep[1])
    assign("keep", keep, globalenv())                     # ended at exit
    list(used = used, unpins = standin_counts()[["unpin"]])
  }, list(standin_variant("current"), log))
  expect_match(got$used, "no ALTREP", fixed = TRUE)
  expect_equal(got$unpins, 1)
  expect_length(readLines(log), 2)                        # R exited cleanly
})
