bind_runtime()

test_that("the road of one view: read, write both ways, release", {
  ref <- rt_array("Float64", c(100, 3), 1:300)
  before <- settled_bytes()
  x <- view_of(ref, writeable = TRUE)
  expect_equal(pressure()$pinned_bytes - before, 2400)
  expect_identical(dim(x), c(100L, 3L))
  expect_identical(x[5, 2], 105)                      # element 104
  x[5, 2] <- -1
  expect_identical(rt_read(ref)[105], -1)        # written into Julia memory
  rt_write(ref, 1, 42)
  expect_identical(x[1], 42)                          # a Julia write shows in R
  expect_output(.Internal(inspect(x)),
                "tarvex_real (len=300, writeable, pinned in Julia)", fixed = TRUE)

  pins <- settled_pins()
  release(x)
  expect_equal(pressure()$pinned_bytes, before)
  expect_equal(live_pins(), pins - 1)
  expect_output(.Internal(inspect(x)), "tarvex_real (len=300, writeable, released)", fixed = TRUE)
  expect_identical(length(x), 300L)
  expect_identical(dim(x), c(100L, 3L))
  expect_error(x[1], access_error, fixed = TRUE)
  expect_error(sum(x), access_error, fixed = TRUE)
  expect_warning(serialize(x, NULL), "a released view was saved", fixed = TRUE)
  y <- x
  expect_error(y[1] <- 0, copy_error, fixed = TRUE)
  expect_warning(release(x), "tarvex_release: object was already released", fixed = TRUE)
  rm(x, y)
  expect_equal(settled_pins(), pins - 1)
  if (!rt_is_julia()) expect_equal(count_of("unknown_unpins"), 0)
})

test_that("dimensions, names and dimnames follow the Julia array", {
  cases <- list(
    list(dims = integer(), len = 1, dim = NULL),
    list(dims = 4, len = 4, dim = NULL),
    list(dims = c(2, 0, 3), len = 0, dim = c(2L, 0L, 3L)),
    list(dims = rep(2, 8), len = 256, dim = rep(2L, 8))
  )
  for (case in cases) {
    for (type in c("Float64", "Int32")) {
      ref <- rt_array(type, case$dims, seq_len(max(case$len, 1)))
      x <- view_of(ref)
      info <- paste(type, length(case$dims), "dims")
      expect_identical(typeof(x), if (type == "Int32") "integer" else "double", info = info)
      expect_identical(length(x), as.integer(case$len), info = info)
      expect_identical(dim(x), case$dim, info = info)
      expect_equal(as.vector(x), as.vector(rt_read(ref)), info = info)
      release(x)
    }
  }
  x <- view_of(rt_array("Int32", 3, 1:3), names = c("a", "b", "c"))
  expect_identical(x[["b"]], 2L)
  # names as names<- makes them, from what R's as.character() gives, with
  # a method of the global environment
  assign("as.character.tarvex_test_label", function(x, ...) paste0("g", unclass(x)), globalenv())
  on.exit(rm("as.character.tarvex_test_label", envir = globalenv()), add = TRUE)
  for (nm in list(factor(c("p", "q", "r")), 7:9, c(u = "a", v = "b", w = "c"),
                  structure(c("a", "b", "c"), class = "glue"),
                  structure(1:3, class = "tarvex_test_label"))) {
    plain <- 1:3
    names(plain) <- nm
    x <- tarvex(rt_array("Int32", 3, 1:3), names = nm)
    expect_identical(names(x), names(plain), info = deparse(nm))
    expect_identical(x, plain, info = deparse(nm))
  }
  # ... and called from a function, with what that function sees: its own
  # method, its own as.character
  local_method <- function(nm) {
    as.character.tarvex_local_label <- function(x, ...) paste0("l", unclass(x))
    plain <- 1:3
    names(plain) <- nm
    list(plain = names(plain), view = names(tarvex(rt_array("Int32", 3, 1:3), names = nm)))
  }
  masked <- function(nm) {
    as.character <- function(x, ...) toupper(base::as.character(x))
    plain <- 1:3
    names(plain) <- nm
    list(plain = names(plain), view = names(tarvex(rt_array("Int32", 3, 1:3), names = nm)))
  }
  for (got in list(local_method(structure(1:3, class = "tarvex_local_label")),
                   masked(factor(c("p", "q", "r"))), masked(c(7, 8, 9)))) {
    expect_identical(got$view, got$plain)
  }
  m <- view_of(rt_array("Float64", c(2, 2), 1:4), dimnames = list(c("r1", "r2"), c("c1", "c2")))
  expect_identical(m["r2", "c1"], 2)
  nine <- view_of(rt_array("Float64", rep(2, 9), 1:512))
  expect_identical(dim(nine), rep(2L, 9))
  expect_identical(nine[2, 1, 1, 1, 1, 1, 1, 1, 2], 258)
})

test_that("a view made with writeable NA is writeable", {
  ref <- rt_array("Int32", 3, 1:3)
  x <- view_of(ref, writeable = NA)
  x[2] <- 20L
  expect_identical(rt_read(ref), c(1L, 20L, 3L))
})

test_that("read-only views copy on write and never change Julia memory", {
  ref <- rt_array("Float64", 4, c(1.5, 2.5, 3.5, 4.5))
  x <- view_of(ref, names = c("a", "b", "c", "d"))
  plain <- c(a = 1.5, b = 2.5, c = 3.5, d = 4.5)
  expect_identical(x, plain)
  expect_identical(-x, -plain)
  expect_identical(x + 0, plain)
  y <- x
  y[1] <- 100
  expect_identical(y, c(a = 100, b = 2.5, c = 3.5, d = 4.5))
  expect_identical(rt_read(ref), c(1.5, 2.5, 3.5, 4.5))
  expect_identical(x, plain)
  expect_output(.Internal(inspect(y)), "REALSXP")
  expect_false(grepl("tarvex", paste(capture.output(.Internal(inspect(y))), collapse = "")))
})

test_that("R's region access reads the Julia memory, and fails once released", {
  x <- view_of(rt_array("Float64", 100, 1:100))
  got <- r_get_region(x, 95, 10)
  expect_equal(got[[1]], 5)
  expect_identical(got[[2]], c(96, 97, 98, 99, 100, rep(-7, 7)))
  release(x)
  expect_error(r_get_region(x, 0, 1), access_error, fixed = TRUE)
})

test_that("creation refuses a null reference", {
  expect_error(view_of(rt_null_ref()), "tarvex: NULL Julia object", fixed = TRUE)
})

test_that("creation refuses a bad pin answer without leaking a pin", {
  skip_unless_standin()
  on.exit(standin_clear_faults())
  ref <- rt_array("Float64", c(2, 2), 1:4)
  refusals <- list(
    list(fault = list(pin_throws = 1), msg = "tarvex: Julia pin failed"),
    list(fault = list(dim1 = -1), msg = "dimension 1 of the Julia array has size -1"),
    list(fault = list(dim1 = 2^31), msg = "has size 2147483648"),
    list(fault = list(dim1 = 2^31 - 1), ref = rt_array("Int32", c(0, rep(2^31 - 1, 7))),
         msg = "tarvex: the Julia array has too many elements for an R vector"),
    list(fault = list(eltype_code = 99), msg = "tarvex: unsupported element type code 99")
  )
  for (case in refusals) {
    standin_clear_faults()
    for (f in names(case$fault)) standin_fault(f, case$fault[[f]])
    counted <- settled_bytes()
    pins <- live_pins()
    expect_error(view_of(if (is.null(case$ref)) ref else case$ref), case$msg, fixed = TRUE)
    # no collection in between: the pin ended before the error
    expect_equal(live_pins(), pins, info = case$msg)
    expect_equal(pressure()$pinned_bytes, counted, info = case$msg)
  }
  # without the fault, the zero-length dimension makes it an empty vector
  standin_clear_faults()
  x <- view_of(rt_array("Int32", c(0, rep(2^31 - 1, 7))))
  expect_identical(length(x), 0L)
})

test_that("refused creations end their pin at once", {
  ref <- rt_array("Float64", 3)
  mat <- rt_array("Float64", c(2, 2))
  refusals <- list(
    list(ref = rt_array("Float32", 3), writeable = TRUE,
         msg = "tarvex: a view of Float32 elements cannot be writeable"),
    list(ref = ref, names = letters[1:4],
         msg = "tarvex: 'names' attribute [4] must be the same length as the vector [3]"),
    list(ref = ref, dimnames = list(letters[1:3]),
         msg = "tarvex: 'dimnames' applied to non-array"),
    list(ref = mat, dimnames = list(letters[1:3], NULL),
         msg = "tarvex: length of 'dimnames' [1] not equal to array extent"),
    list(ref = mat, dimnames = list("a", "b", "c"),
         msg = "tarvex: length of 'dimnames' [3] must match that of 'dims' [2]")
  )
  for (case in refusals) {
    counted <- settled_bytes()
    pins <- live_pins()
    expect_error(view_of(case$ref, isTRUE(case$writeable), case$names, case$dimnames),
                 case$msg, fixed = TRUE)
    # no collection in between: the pin ended before the error
    expect_equal(live_pins(), pins, info = case$msg)
    expect_equal(pressure()$pinned_bytes, counted, info = case$msg)
  }
  # R pads names shorter than the view, as for a plain vector
  x <- view_of(ref, names = c("a", "b"))
  expect_identical(names(x), c("a", "b", NA))
})

test_that("a pin answer with a null address makes a view that reads as released", {
  skip_unless_standin()
  on.exit(standin_clear_faults())
  standin_fault("null_ptr")
  counted <- settled_bytes()
  x <- view_of(rt_array("Float64", 3))
  standin_clear_faults()
  expect_equal(pressure()$pinned_bytes, counted + 24)
  expect_error(x[1], access_error, fixed = TRUE)
  expect_output(.Internal(inspect(x)), "released", fixed = TRUE)
  release(x)
  expect_equal(pressure()$pinned_bytes, counted)
})

test_that("release refuses what is not a view", {
  for (x in list(1:10, c(1, 2), NULL, sort(c(3, 1, 2)), list(), new.env())) {
    expect_error(release(x), "not a tarvex object", fixed = TRUE)
  }
})

test_that("a view's life holds up under gctorture", {
  ref <- rt_array("Float64", c(2, 3), 1:6)
  plain <- matrix(as.double(1:6), 2, dimnames = list(c("a", "b"), c("x", "y", "z")))
  gctorture(TRUE)
  x <- view_of(ref, writeable = TRUE, dimnames = list(c("a", "b"), c("x", "y", "z")))
  v <- x["b", "y"]
  x[1, 1] <- 10
  y <- x
  # the copy is told; caught without testthat's machinery, which takes
  # minutes under gctorture
  warned <- FALSE
  withCallingHandlers(y[2] <- 20, tarvex_copied = function(w) {
    warned <<- TRUE
    invokeRestart("muffleWarning")
  })
  s <- unserialize(serialize(x, NULL))
  g <- x[c(1, 6, NA)]
  release(x)
  gctorture(FALSE)
  expect_true(warned)
  expect_identical(v, 4)
  expect_identical(rt_read(ref), c(10, 2:6))
  plain[1] <- 10
  expect_identical(s, plain)
  plain[2] <- 20
  expect_identical(y, plain)
  expect_identical(g, c(10, 6, NA))
  expect_error(x[1], access_error, fixed = TRUE)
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

test_that("attribute changes on long views keep them views", {
  n <- 100                                  # R wraps vectors of 64 elements or more
  ref <- rt_array("Float64", n, seq_len(n))
  changes <- list(
    names = function(v) { names(v) <- paste0("e", seq_len(n)); v },
    dim = function(v) { dim(v) <- c(10, 10); v },
    class = function(v) { class(v) <- "measure"; v },
    attr = function(v) { attr(v, "unit") <- "m"; v },
    structure = function(v) structure(v, note = "x")
  )
  for (change in names(changes)) {
    x <- tarvex(ref, writeable = TRUE)
    y <- x                                    # shared: R must not change x itself
    w <- changes[[change]](y)
    expect_true(is_tarvex(w), info = change)
    expect_identical(tarvex_info(w)$length, n, info = change)
    tarvex_set(w, 1, -1)
    expect_identical(rt_read(ref)[1], -1, info = change)
    expect_identical(as.vector(unclass(w))[1:2], c(-1, 2), info = change)
    base <- settled_bytes()
    tarvex_release(w)
    expect_true(tarvex_info(x)$released, info = change)
    expect_equal(pressure()$pinned_bytes, base - 8 * n, info = change)
    expect_error(w[2], access_error, fixed = TRUE, info = change)
  }
  ro <- structure(tarvex(ref), unit = "m")  # a read-only view, wrapped
  expect_true(is_tarvex(ro))
  expect_false(tarvex_info(ro)$writeable)
})
