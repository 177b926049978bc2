bind_runtime()

test_that("pins released or collected while unbound end at the next bind", {
  on.exit(bind_runtime())
  base <- settled_bytes()
  pins <- live_pins()
  released <- view_of(rt_array("Float64", 1000))
  view_of(rt_array("Int32", 1000))          # garbage at once
  call_tarvex("C_tarvex_shutdown")
  release(released)
  gc()
  expect_true(info_of(released)$released)
  # nothing was ended in Julia: the pins and their bytes are still there
  expect_equal(live_pins(), pins + 2)
  expect_equal(pressure()$pinned_bytes, base + 12000)
  bind_runtime()
  expect_equal(live_pins(), pins)
  expect_equal(pressure()$pinned_bytes, base)
  if (!rt_is_julia()) expect_equal(count_of("unknown_unpins"), 0)
})

test_that("an unpin that Julia refuses keeps the pin, said once, retried at later calls", {
  skip_unless_standin()
  on.exit(standin_clear_faults())
  base <- settled_bytes()
  pins <- live_pins()
  x <- view_of(rt_array("Float64", 10))
  standin_fault("unpin_throws")
  expect_warning(release(x), "tarvex: Julia could not end a pin (stand-in failure)",
                 fixed = TRUE)
  expect_true(info_of(x)$released)
  expect_equal(live_pins(), pins + 1)
  # a finalizer raises nothing, even where warnings are errors; the next
  # call would say what happened, but it was said already
  withr::with_options(list(warn = 2), {
    view_of(rt_array("Float64", 10))
    expect_silent(gc())
  })
  expect_silent(y <- view_of(rt_array("Int32", 1)))
  expect_equal(live_pins(), pins + 3)
  standin_clear_faults()
  release(y)                                   # the first call that can ends them all
  expect_equal(live_pins(), pins)
  expect_equal(pressure()$pinned_bytes, base)
  # once an unpin succeeded, a new failure is said again
  standin_fault("unpin_throws")
  expect_warning(release(view_of(rt_array("Float64", 1))), "could not end a pin")
})

test_that("a pin that Julia no longer holds counts as ended", {
  skip_unless_standin()
  base <- settled_bytes()
  x <- view_of(rt_array("Float64", 100))
  standin_forget_pins()
  expect_silent(release(x))
  expect_equal(pressure()$pinned_bytes, base)
  expect_equal(count_of("unknown_unpins"), 1)
  standin_reset_counts()
})

test_that("Julia's reason for refusing a pin is in the message", {
  pins <- settled_pins()
  bytes <- rt_array("UInt8", 40)
  expect_error(view_of(rt_reinterpret(bytes, "Float64", 2, 17)),
               paste0("^tarvex: Julia pin failed: ArgumentError: the elements of a .*ReinterpretArray.* ",
                      "are not aligned to their size; collect\\(A\\) of it gives an Array that ",
                      "tarvex can view$"))
  if (!rt_is_julia()) {
    on.exit(standin_clear_faults())
    standin_fault("pin_throws")
    expect_error(view_of(bytes), "tarvex: Julia pin failed: stand-in failure", fixed = TRUE)
  }
  expect_equal(live_pins(), pins)
})

test_that("a view into a larger array counts the bytes the pin keeps alive", {
  base <- settled_bytes()
  parent <- rt_array("Float64", 100, 1:100)
  part <- view_of(rt_view(parent, 11:15))
  expect_identical(part[], as.double(11:15))
  expect_equal(pressure()$pinned_bytes, base + 800)
  release(part)
  expect_equal(pressure()$pinned_bytes, base)
})

test_that("a Ctrl-C that Julia caught stops R, and loses no pin", {
  skip_unless_standin()
  on.exit({ standin_clear_faults(); bind_runtime() })
  interrupted <- function(expr) {
    tryCatch({ expr; "finished" }, interrupt = function(e) "interrupt",
             error = function(e) conditionMessage(e))
  }
  x <- view_of(rt_array("Float64", 3, 1:3))
  pins <- live_pins()
  standin_fault("reduce_throws", 2)
  expect_identical(interrupted(min(x)), "interrupt")       # not R's answer
  standin_clear_faults()
  standin_fault("pin_throws", 2)
  expect_identical(interrupted(view_of(rt_array("Float64", 2))), "interrupt")
  expect_equal(live_pins(), pins)
  standin_clear_faults()
  standin_fault("unpin_throws", 2)
  expect_identical(suppressWarnings(interrupted(release(x))), "interrupt")
  expect_equal(live_pins(), pins)                          # still pinned, queued
  standin_clear_faults()
  pressure()                                               # the next call ends it
  expect_equal(live_pins(), pins - 1)
})

test_that("a pin a materialized view gives back ends at the next collection, even a minor one", {
  skip_unless_standin()
  pins <- settled_pins()
  for (k in 1:10) gc()                      # collections since the last tarvex call
  v <- view_of(rt_array("Int64", 3, 1:3))
  expect_equal(live_pins(), pins + 1)
  expect_identical(v + 1, c(2, 3, 4))       # materializes v: its pin ends soon
  expect_equal(live_pins(), pins + 1)
  gc(full = FALSE)
  expect_equal(live_pins(), pins)
})

test_that("what R gives a view goes with it at the next collection, even a minor one", {
  converted <- rt_array("UInt32", 1e5, 1:10)
  direct <- rt_array("Float64", 1e5)
  big <- rt_array("Float64", 1e6)
  table <- rt_table(list(a = converted, b = rt_array("UInt32", 1e5, 1:10)))
  vcells <- function() gc(full = FALSE)[2, 1]
  give <- list(
    "private copy" = function() r_dataptr(tarvex(converted)),
    # tarvex() collects: the dropped view of big pins more than the threshold.
    # (What a promise or a frame that lived through the collection still
    # holds when the view comes back is R's to keep until it collects that
    # generation: so not r_dataptr(tarvex(converted)).)
    "private copy, made by a call that collected" = function() {
      local(tarvex(big))
      threshold <- tarvex_gc_pressure()$pinned_bytes - 8e6 + 4e5 + 1e6
      old <- tarvex_set_gc_threshold(threshold)
      on.exit(tarvex_set_gc_threshold(old))
      v <- tarvex(converted)
      r_dataptr(v)
      rm(v)
      expect_lte(tarvex_gc_pressure()$pinned_bytes, threshold)   # it collected
    },
    "frame's columns' private copies, made by a call that collected" = function() {
      local(tarvex(big))
      threshold <- tarvex_gc_pressure()$pinned_bytes + 5e5
      old <- tarvex_set_gc_threshold(threshold)
      on.exit(tarvex_set_gc_threshold(old))
      df <- tarvex_frame(table)                # pins 8e5 bytes
      r_dataptr(.subset2(df, "a"))
      r_dataptr(.subset2(df, "b"))
      rm(df)
      expect_lte(tarvex_gc_pressure()$pinned_bytes, threshold)   # it collected
    },
    "attribute" = function() {
      v <- tarvex(direct, writeable = TRUE)
      attr(v, "extra") <- numeric(1e5)
      expect_true(is_tarvex(v))
    }
  )
  for (what in names(give)) {
    gc()
    before <- vcells()
    for (k in 1:3) {
      give[[what]]()
      # A kept copy would be 1e5 Vcells.
      expect_lt(vcells() - before, 9e4, label = sprintf("Vcells a dropped view's %s holds (%d)", what, k))
    }
  }
})

test_that("pins that wait are ended at R's collections, without a tarvex call", {
  skip_unless_standin()
  on.exit(standin_clear_faults())
  pins <- settled_pins()
  for (k in 1:10) gc()                      # collections since the last tarvex call
  standin_fault("unpin_throws")
  local({ view_of(rt_array("Float64", 10)); NULL })
  suppressWarnings(gc())                    # its unpin fails: the pin waits
  expect_equal(live_pins(), pins + 1)
  standin_clear_faults()
  gc()
  gc()
  expect_equal(live_pins(), pins)
  # The failure in R's finalizer run is said at the next tarvex call.
  expect_warning(view_of(rt_array("Float64", 1)), "could not end a pin", fixed = TRUE)
})

test_that("a view R still reaches after its pin ended at a collection reads as released", {
  # An environment with an R finalizer holds the view; it is registered
  # before the view's handle (the first view of the process), so R runs
  # the handle's finalizer first, in the same pass, and may then hand the
  # view to the environment's finalizer, which may keep it.
  got <- in_fresh_bound_r(function() {
    a <- rt_array("Float64", 5, 1:5)
    seen <- new.env()
    e <- new.env()
    reg.finalizer(e, function(e) {
      seen$length <- length(e$v)
      seen$read <- tryCatch(e$v[[1]], error = conditionMessage)
      seen$released <- tarvex::tarvex_info(e$v)$released
      seen$release <- tryCatch(tarvex::tarvex_release(e$v), warning = conditionMessage)
      assign("kept", e$v, globalenv())
    })
    e$v <- tarvex::tarvex(a)
    rm(e)
    gc()
    gc()
    list(seen = as.list(seen), length = length(kept),
         sum = tryCatch(sum(kept), error = conditionMessage),
         after = sum(tarvex::tarvex(a)))
  })
  expect_identical(got$seen[c("length", "read", "released", "release")],
                   list(length = 5L, read = access_error, released = TRUE,
                        release = "tarvex_release: object was already released"))
  expect_identical(got$length, 5L)
  expect_identical(got$sum, access_error)
  expect_identical(got$after, 15)
})

test_that("views made in a finalizer R runs work, and so do the views made after them", {
  x <- rt_array("UInt32", 10, 1:10)
  # What the finalizer does: make a view over the threshold (which
  # collects inside R's finalizer run), or enough views to make new
  # batches of R objects there. (R can lose finalizers registered while it
  # runs finalizers, so pins made there may last until R exits.)
  # R swallows errors in finalizers: what the views read there is kept.
  got <- new.env()
  in_finalizer <- list(
    "one view that collects" = function() {
      old <- tarvex_set_gc_threshold(0)
      on.exit(tarvex_set_gc_threshold(old))
      got$read <- suppressWarnings(tarvex(x))[[3]]
    },
    "600 views" = function() got$read <- sum(vapply(1:600, function(j) tarvex(x)[[3]], 0))
  )
  for (what in names(in_finalizer)) {
    for (k in 1:3) {
      got$read <- NULL
      local(tarvex(x))
      local({
        e <- new.env()
        reg.finalizer(e, function(e) in_finalizer[[what]]())
      })
      gc()
      gc()
      expect_identical(got$read, c("one view that collects" = 3, "600 views" = 1800)[[what]],
                       label = sprintf("what '%s' read (%d)", what, k))
      views <- lapply(1:600, function(j) tarvex(x))
      expect_identical(vapply(views, function(v) v[[3]], 0), rep(3, 600),
                       label = sprintf("views made after '%s' (%d)", what, k))
    }
  }
})
