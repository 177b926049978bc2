bind_runtime()

# Each element type with missing values, and what R reads for them.
with_missing <- list(
  Float64 = list(values = c(NA, 1.5, NA, -0, NaN, NA), r = c(NA, 1.5, NA, -0, NaN, NA)),
  Float32 = list(values = c(NA, 0.5, 2, NA, 3, NA), r = c(NA, 0.5, 2, NA, 3, NA)),
  Int64 = list(values = c(1, NA, 2^40, NA, -7, 0), r = c(1, NA, 2^40, NA, -7, 0)),
  Int32 = list(values = c(NA, 7, -2, NA, NA, 1), r = c(NA, 7L, -2L, NA, NA, 1L)),
  Int16 = list(values = c(-3, NA, 5, 0, NA, 9), r = c(-3L, NA, 5L, 0L, NA, 9L)),
  Int8 = list(values = c(NA, -128, 127, NA, 0, 1), r = c(NA, -128L, 127L, NA, 0L, 1L)),
  UInt16 = list(values = c(65535, NA, 0, 1, NA, NA), r = c(65535L, NA, 0L, 1L, NA, NA)),
  UInt32 = list(values = c(NA, 4294967295, 0, NA, 1, 2), r = c(NA, 4294967295, 0, NA, 1, 2)),
  Bool = list(values = c(1, NA, 0, NA, 1, 1), r = c(TRUE, NA, FALSE, NA, TRUE, TRUE)),
  # NA_complex_ has NA in both parts; from R 4.4, c(1i, NA) has NA + 0i
  ComplexF64 = list(values = c(1 + 2i, NA, -1i, NA, 0, 3),
                    r = c(1 + 2i, NA_complex_, -1i, NA_complex_, 0, 3)),
  ComplexF32 = list(values = c(NA, 0.5 - 1i, NA, 2i, 1, NA),
                    r = c(NA_complex_, 0.5 - 1i, NA_complex_, 2i, 1, NA_complex_))
)

test_that("missing values read as NA, everywhere R reads a view", {
  for (type in names(with_missing)) {
    t <- with_missing[[type]]
    union <- sprintf("Union{Missing, %s}", type)
    ref <- rt_array(union, 6, t$values)
    x <- view_of(ref)
    info <- union
    expect_identical(x[], t$r, info = info)
    expect_identical(x[[2]], t$r[[2]], info = info)
    expect_identical(x[c(6, 1, NA, 3)], t$r[c(6, 1, NA, 3)], info = info)
    expect_identical(rev(x), rev(t$r), info = info)
    expect_identical(is.na(x), is.na(t$r), info = info)
    expect_true(anyNA(x), info = info)
    expect_identical(tarvex_info(x)$type, union, info = info)
    if (is.numeric(t$r)) {
      expect_identical(sum(x, na.rm = TRUE), sum(t$r, na.rm = TRUE), info = info)
      expect_identical(max(x, na.rm = TRUE), max(t$r, na.rm = TRUE), info = info)
      expect_identical(min(x), min(t$r), info = info)
    }
    expect_identical(rt_read(ref), t$r, info = info)
    expect_identical(x + 0L, t$r + 0L, info = info)     # through the data pointer
    expect_true(tarvex_info(x)$materialized, info = info)
  }
  # none missing: anyNA still asks, and answers FALSE
  expect_false(anyNA(view_of(rt_array("Union{Missing, Int16}", 3, 1:3))))
  # Julia's later missing shows
  ref <- rt_array("Union{Missing, Float64}", 3, 1:3)
  x <- view_of(ref)
  rt_write(ref, 2, NA)
  expect_identical(x[], c(1, NA, 3))
})

test_that("views with missing values are read-only", {
  ref <- rt_array("Union{Missing, Float64}", 3, c(1, NA, 3))
  pins <- settled_pins()
  expect_error(view_of(ref, writeable = TRUE), paste(
    "tarvex: a view of Union{Missing, Float64} elements cannot be writeable"), fixed = TRUE)
  x <- view_of(ref)
  expect_error(tarvex_set(x, 1, 0), "no view of this array can be writeable", fixed = TRUE)
  y <- x
  y[1] <- 10                                   # R's own write: a copy
  expect_identical(y, c(10, NA, 3))
  expect_identical(rt_read(ref), c(1, NA, 3))
  release(x)
  expect_equal(live_pins(), pins)
})

test_that("Int64 with missing values reads as integer64 with bit64's NA", {
  skip_if_not_installed("bit64")
  ref <- rt_array("Union{Missing, Int64}", 4, c(2^62, NA, -5, NA))
  x <- tarvex(ref, int64 = "integer64")
  expect_identical(as.character(x), c("4611686018427387904", NA, "-5", NA))
  expect_identical(is.na(x), c(FALSE, TRUE, FALSE, TRUE))
})

test_that("what cannot hold NA, and parts of arrays with missing values, are refused", {
  pins <- settled_pins()
  expect_error(view_of(rt_array("Union{Missing, UInt8}", 3, 1:3)),
               "tarvex cannot view elements of type Union{Missing, UInt8}", fixed = TRUE)
  expect_error(view_of(rt_view(rt_array("Union{Missing, Float64}", 6, 1:6), 2:4)),
               "tarvex views arrays with missing values whole", fixed = TRUE)
  expect_equal(live_pins(), pins)
})
