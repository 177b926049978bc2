bind_runtime()

test_that("tarvex_set writes into Julia where R's own assignment copies", {
  ref <- rt_array("Float64", c(2, 2), 1:4)
  m <- tarvex(ref, writeable = TRUE)
  shares <- list(
    print = function() capture.output(print(m)), head = function() head(m),
    tail = function() tail(m), data_frame = function() data.frame(m),
    list = function() { l <- list(m); rm(l) }, alias = function() assign("alias", m, globalenv())
  )
  on.exit(rm("alias", envir = globalenv()))
  for (share in names(shares)) {
    shares[[share]]()
    k <- match(share, names(shares))
    expect_identical(tarvex_set(m, 1, k), m, info = share)
    expect_identical(rt_read(ref)[1], as.double(k), info = share)
    expect_true(is_tarvex(m), info = share)
  }
  # R copies m on `[<-` now, and says so; tarvex_set still reaches Julia
  expect_warning(m[2] <- 20, class = "tarvex_copied")
  expect_identical(rt_read(ref)[2], 2)
  expect_false(is_tarvex(m))
})

test_that("tarvex_set takes positions as `[<-` does, and coerces the values", {
  named <- c(a = 1, b = 2, c = 3, d = 4, e = 5, f = 6)
  cases <- list(
    list(i = 2, value = 9), list(i = c(1, 3.7), value = c(-1, -2)),
    list(i = -c(1, 2), value = 0), list(i = c(TRUE, FALSE), value = c(7, 8, 9)),
    list(i = c("e", "a"), value = 10), list(i = integer(), value = 1),
    list(i = c(0, 6), value = 11), list(i = 1:6, value = "12"),
    list(i = 2, value = TRUE),
    # NA positions, of every kind, are skipped when there is one value
    list(i = c(1, NA), value = 0), list(i = NA_real_, value = 9), list(i = NA, value = 9),
    list(i = c(TRUE, NA, FALSE), value = 7), list(i = c(2L, NA), value = 5),
    list(i = logical(), value = c(1, 2)), list(i = logical(), value = numeric()),
    list(i = c(0, 0.5), value = numeric())
  )
  for (type in c("Float64", "Int32")) {
    plain <- named
    if (type == "Int32") storage.mode(plain) <- "integer"
    for (case in cases) {
      info <- paste(type, deparse(case$i), deparse(case$value))
      ref <- rt_array(type, 6, plain)
      x <- tarvex(ref, writeable = TRUE, names = names(named))
      expected <- plain
      expected[case$i] <- if (type == "Int32") as.integer(case$value) else as.double(case$value)
      tarvex_set(x, case$i, case$value)
      expect_identical(rt_read(ref), unname(expected), info = info)
    }
  }
  # coercion warns as as.integer() does, recycling as `[<-` does
  iref <- rt_array("Int32", 3, 1:3)
  ix <- tarvex(iref, writeable = TRUE)
  expect_warning(tarvex_set(ix, 1, "a"), "NAs introduced by coercion")
  expect_warning(tarvex_set(ix, 1:3, 1:2), "not a multiple of replacement length")
  expect_identical(rt_read(iref), c(1L, 2L, 1L))
  # array indices, by number and by dimnames
  ref <- rt_array("Float64", c(2, 3), 1:6)
  m <- tarvex(ref, writeable = TRUE, dimnames = list(c("r1", "r2"), c("a", "b", "c")))
  tarvex_set(m, cbind(c(2, 1), c(3, 1)), c(60, 10))
  tarvex_set(m, cbind("r1", "b"), 30)
  expect_identical(rt_read(ref), c(10, 2, 30, 4, 5, 60))
  # a row with NA is skipped with one value, as `[<-` skips it
  tarvex_set(m, cbind(c(NA, 2), c(1, 2)), 40)
  expect_identical(rt_read(ref), c(10, 2, 30, 40, 5, 60))
  expect_error(tarvex_set(m, cbind(c(NA, 2), c(1, 2)), c(1, 2)),
               "tarvex: NA positions can only be written with a single value", fixed = TRUE)
  expect_error(tarvex_set(m, cbind("r3", "b"), 0), "names rows or columns the array does not have",
               fixed = TRUE)
  expect_identical(rt_read(ref), c(10, 2, 30, 40, 5, 60))
})

test_that("index matrices are read row by row as `[<-` reads them", {
  plain <- matrix(as.double(1:6), 2, 3, dimnames = list(c("r1", "r2"), c("a", "b", "c")))
  cases <- list(
    list(i = cbind(3, NA), value = 1), list(i = cbind(-1, NA), value = 1),
    list(i = cbind(NA, 3), value = 1), list(i = cbind(c(NA, 1), c(0, 1)), value = c(5, 6)),
    list(i = cbind(c(0, 2), c(NA, 3)), value = c(5, 6)), list(i = cbind(c(1, 2), c(0, 5)), value = 1),
    list(i = cbind(c(2, NA), c(3, 1)), value = 9), list(i = cbind(c(2, NA), c(3, 1)), value = c(8, 9)),
    list(i = cbind(NA_character_, "b"), value = 1), list(i = cbind("r2", "c"), value = 7)
  )
  for (case in cases) {
    info <- deparse(case$i)
    ref <- rt_array("Float64", c(2, 3), 1:6)
    m <- tarvex(ref, writeable = TRUE, dimnames = dimnames(plain))
    # (a value left over warns on both sides)
    expected <- tryCatch(suppressWarnings({ e <- plain; e[case$i] <- case$value; e }),
                         error = function(e) "error")
    got <- tryCatch(suppressWarnings({ tarvex_set(m, case$i, case$value); rt_read(ref) }),
                    error = function(e) "error")
    expect_identical(got, if (identical(expected, "error")) "error" else as.vector(unname(expected)),
                     info = info)
  }
})

test_that("values and positions that are converted views are read, and stay views", {
  ref <- rt_array("Float64", 4, 1:4)
  w <- tarvex(ref, writeable = TRUE)
  values <- rt_array("Float32", 4, c(10, 20, 30, 40))
  at <- rt_array("Int64", 2, c(4, 1))
  y <- tarvex(values)
  p <- tarvex(at)
  tarvex_set(w, 1:4, y)
  expect_identical(rt_read(ref), c(10, 20, 30, 40))
  tarvex_set(w, p, c(-1, -2))
  expect_identical(rt_read(ref), c(-2, 20, 30, -1))
  expect_identical(c(tarvex_info(y)$materialized, tarvex_info(p)$materialized), c(FALSE, FALSE))
  rt_write(values, 1, 99)                  # still views: Julia's writes show
  rt_write(at, 1, 3)
  expect_identical(c(y[1], p[1]), c(99, 3))
})

test_that("positions that are a view of the same memory are read before the first write", {
  ref <- rt_array("Float64", 4, c(4, 3, 2, 1))
  w <- tarvex(ref, writeable = TRUE)
  tarvex_set(w, w, c(10, 20, 30, 40))          # the positions are w's own values
  expect_identical(rt_read(ref), c(40, 30, 20, 10))
})

test_that("tarvex_set refuses what would not reach Julia, and changes nothing then", {
  ref <- rt_array("Float64", 3, 1:3)
  x <- tarvex(ref, writeable = TRUE, names = c("a", "b", "c"))
  refusals <- list(
    list(x = x, i = 4, msg = "tarvex: position 4 lies outside the view (length 3)"),
    list(x = x, i = 1e300, msg = "tarvex: position 1e+300 lies outside the view (length 3)"),
    list(x = x, i = c(1, NA), value = c(0, 0),
         msg = "tarvex: NA positions can only be written with a single value"),
    list(x = x, i = c(TRUE, NA, TRUE), value = c(0, 0),
         msg = "tarvex: NA positions can only be written with a single value"),
    list(x = x, i = "z", msg = "tarvex: the view has no element named \"z\""),
    list(x = x, i = c(TRUE, FALSE, TRUE, TRUE), msg = "the logical index is longer than the view"),
    list(x = x, i = c(-1, 2), msg = paste("tarvex:", error_of(seq_len(3)[c(-1, 2)]))),
    list(x = x, i = 1, value = numeric(), msg = "tarvex: replacement has length zero"),
    list(x = x, i = list(1), msg = "tarvex: 'i' must be positions"),
    list(x = tarvex(ref), i = 1, msg = "tarvex: cannot write into a read-only view"),
    list(x = tarvex(rt_array("Float32", 3)), i = 1,
         msg = "no view of this array can be writeable"),
    list(x = tarvex(rt_array("Int64", 3)), i = 1,
         msg = paste("tarvex: cannot write into a read-only view whose Int64 elements R reads as",
                     'doubles; a view made with tarvex(x, writeable = TRUE, int64 = "integer64")',
                     "writes them in place.")),
    list(x = c(1, 2, 3), i = 1, msg = "not a tarvex object")
  )
  for (case in refusals) {
    value <- if (is.null(case$value)) 0 else case$value
    expect_error(tarvex_set(case$x, case$i, value), case$msg, fixed = TRUE, info = case$msg)
    expect_identical(rt_read(ref), c(1, 2, 3), info = case$msg)
  }
  released <- tarvex(ref, writeable = TRUE)
  tarvex_release(released)
  expect_error(tarvex_set(released, 1, 0), access_error, fixed = TRUE)
})

test_that("tarvex_set refuses to write in a forked child", {
  skip_on_os("windows")
  ref <- rt_array("Float64", 3, 1:3)
  x <- tarvex(ref, writeable = TRUE)
  child <- parallel::mcparallel(list(error = error_of(tarvex_set(x, 1, 0))))
  got <- parallel::mccollect(child)[[1]]
  expect_match(got$error, "tarvex: cannot write into a view in a forked child", fixed = TRUE)
  expect_identical(rt_read(ref), c(1, 2, 3))
})

test_that("tarvex_set reads its values before it writes, as `[<-` does", {
  ref <- rt_array("Float64", 4, 1:4)
  x <- view_of(ref, writeable = TRUE)
  y <- view_of(ref, writeable = TRUE)
  tarvex_set(x, 4:1, x)
  expect_identical(rt_read(ref), c(4, 3, 2, 1))
  expect_warning(tarvex_set(x, 2:4, y), "not a multiple of replacement length")
  expect_identical(rt_read(ref), c(4, 4, 3, 2))
})

test_that("a report held back from a finalizer never stops the call that gives it", {
  skip_unless_standin()
  on.exit(standin_clear_faults())
  x <- view_of(rt_array("Float64", 3), writeable = TRUE)
  standin_fault("unpin_throws")
  view_of(rt_array("Float64", 3))
  gc()
  standin_clear_faults()
  withr::with_options(list(warn = 2), expect_error(release(x), NA))
  expect_true(tarvex_info(x)$released)
  bind_runtime()
})

test_that("tarvex_set writes first and warns after, so a handler cannot pull the memory away", {
  release_on_warning <- function(v) {
    withCallingHandlers(tarvex_set(v, 1:3, c(7, 8)), warning = function(w) {
      tarvex_release(v)
      invokeRestart("muffleWarning")
    })
  }
  ref <- rt_array("Float64", 3, 1:3)
  v <- tarvex(ref, writeable = TRUE)
  release_on_warning(v)
  expect_identical(rt_read(ref), c(7, 8, 7))
  expect_true(tarvex_info(v)$released)
  # an array only the pin holds: its memory goes with the release
  v <- tarvex(rt_array("Float64", 3, 1:3), writeable = TRUE)
  gc()
  release_on_warning(v)
  expect_true(tarvex_info(v)$released)
})
