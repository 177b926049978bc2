bind_runtime()

test_that("subsets of views are those of the same plain vectors", {
  real <- c(a = 1.5, b = -2, c = NA, d = 4, e = 5.25)
  int <- c(a = 7L, b = NA, c = -1L, d = 0L, e = 3L)
  indices <- list(
    2:4, c(5L, 1L, 5L), c(2L, NA, 9L), c(0L, 3L), integer(),
    c(2, 4.9, NA, 9, 1e300, Inf, NaN), c(-1, -3), c(-2L, 0L),
    c(TRUE, FALSE), c("a", "e", "zz"), 6, 0.5
  )
  for (plain in list(real, int)) {
    type <- if (is.integer(plain)) "Int32" else "Float64"
    ref <- rt_array(type, 5, ifelse(is.na(plain), NA, plain))
    for (named in c(TRUE, FALSE)) {
      p <- if (named) plain else unname(plain)
      x <- view_of(ref, names = if (named) names(plain))
      for (i in indices) {
        expect_identical(x[i], p[i], info = paste(type, named, deparse(i)))
      }
    }
  }
})

test_that("subsets of converted, strided and missing-value views are those of plain vectors", {
  values <- c(3, -1, 8, 0, 5, 2, 9, -4, 7, 6)
  layouts <- list(
    Int64 = function() rt_array("Int64", 10, values),
    Float32 = function() rt_array("Float32", 10, values / 4),
    "every second" = function() rt_view(rt_array("Float64", 20, rep(values, each = 2)), seq(1, 20, 2)),
    "every second, backwards" = function() rt_view(rt_array("Float64", 20, rep(values, each = 2)),
                                                   seq(19, 1, -2)),
    "rows of a matrix" = function() rt_view(rt_array("Float64", c(4, 5), c(values, values)), 1:2, TRUE),
    "Int64, every third" = function() rt_view(rt_array("Int64", 30, rep(values, each = 3)), seq(1, 30, 3)),
    missing = function() rt_array("Union{Missing, Float64}", 10, replace(values, c(2, 7), NA))
  )
  indices <- list(
    c(10L, 1L, 10L), c(2L, NA, 11L, 0L, -0L), c(2, 4.9, NA, 11, 10.99, 1e300, Inf, NaN, 0.5, 2^53),
    c(.Machine$integer.max, 3L), c(-1, -10), 10:1, c(TRUE, FALSE, NA)
  )
  for (layout in names(layouts)) {
    ref <- layouts[[layout]]()
    x <- view_of(ref)
    p <- rt_read(ref)
    for (i in indices) {
      expect_identical(x[i], p[i], info = paste(layout, deparse(i)))
    }
  }
})

test_that("matrix subsets of views are those of plain matrices", {
  ref <- rt_array("Float64", c(4, 3), 1:12)
  x <- view_of(ref, dimnames = list(letters[1:4], LETTERS[1:3]))
  plain <- matrix(as.double(1:12), 4, dimnames = list(letters[1:4], LETTERS[1:3]))
  expect_identical(x[2, 3], plain[2, 3])
  expect_identical(x[c(1, 4), ], plain[c(1, 4), ])
  expect_identical(x[, "B"], plain[, "B"])
  expect_identical(x[c(3, 13)], plain[c(3, 13)])
  expect_identical(x[x > 6], plain[plain > 6])
})

test_that("subsets of a released view raise the access error", {
  x <- view_of(rt_array("Int32", 5, 1:5))
  release(x)
  for (i in list(2L, c(1, 3), -1, c(TRUE, FALSE))) {
    expect_error(x[i], access_error, fixed = TRUE)
  }
})
