bind_standin()

# Each element type with values that show its conversion, what R reads,
# and how R reads it.
types <- list(
  Float64 = list(values = c(1.5, NA, -0), r = c(1.5, NA, -0), direct = TRUE, class = "tarvex_real"),
  Int32 = list(values = c(7, NA, -2), r = c(7L, NA, -2L), direct = TRUE, class = "tarvex_integer"),
  ComplexF64 = list(values = c(1 + 2i, -3i, 0), r = c(1 + 2i, -3i, 0), direct = TRUE,
                    class = "tarvex_complex"),
  UInt8 = list(values = c(0, 200, 255), r = as.raw(c(0, 200, 255)), direct = TRUE,
               class = "tarvex_raw"),
  Float32 = list(values = c(0.1, NaN, -Inf), r = c(0.100000001490116119384765625, NaN, -Inf),
                 direct = FALSE, class = "tarvex_float32"),
  Int64 = list(values = c(2^53, -1, 0), r = c(2^53, -1, 0), direct = FALSE, class = "tarvex_int64"),
  UInt32 = list(values = c(4294967295, 0, 1), r = c(4294967295, 0, 1), direct = FALSE,
                class = "tarvex_uint32"),
  Int8 = list(values = c(-128, 127, 0), r = c(-128L, 127L, 0L), direct = FALSE, class = "tarvex_int8"),
  Int16 = list(values = c(-32768, 32767, 1), r = c(-32768L, 32767L, 1L), direct = FALSE,
               class = "tarvex_int16"),
  UInt16 = list(values = c(65535, 0, 1), r = c(65535L, 0L, 1L), direct = FALSE, class = "tarvex_uint16"),
  Bool = list(values = c(1, 0, 1), r = c(TRUE, FALSE, TRUE), direct = FALSE, class = "tarvex_bool"),
  ComplexF32 = list(values = c(0.5 - 1i, 2i, 1), r = c(0.5 - 1i, 2i, 1), direct = FALSE,
                    class = "tarvex_complexf32")
)

inspect_line <- function(x) capture.output(.Internal(inspect(x)))[1]

test_that("every element type reads as R's vector type, each element, region and gather", {
  for (type in names(types)) {
    t <- types[[type]]
    ref <- standin_array(type, 3, t$values)
    x <- view_of(ref, names = c("a", "b", "c"))
    expect_identical(unname(x[]), t$r, info = type)
    expect_identical(x[["b"]], t$r[[2]], info = type)
    expect_identical(unname(x[c(3, 1, NA)]), t$r[c(3, 1, NA)], info = type)
    expect_identical(unname(rev(x)), rev(t$r), info = type)
    expect_identical(tarvex_info(x)$type, type, info = type)
    expect_match(inspect_line(x), paste0(t$class, " (len=3, read-only, pinned in Julia)"),
                 fixed = TRUE, info = type)
    expect_identical(unname(is.na(x)), is.na(t$r), info = type)
    expect_false(tarvex_info(x)$materialized, info = type)
  }
})

test_that("direct views write in place; converted views refuse to be writeable", {
  for (type in names(types)) {
    t <- types[[type]]
    ref <- standin_array(type, 3, t$values)
    if (t$direct) {
      x <- view_of(ref, writeable = TRUE)
      x[3] <- t$r[1]
      expect_identical(standin_read(ref), t$r[c(1, 2, 1)], info = type)
      tarvex_set(x, 2, t$r[3])
      expect_identical(standin_read(ref), t$r[c(1, 3, 1)], info = type)
    } else {
      expect_error(view_of(ref, writeable = TRUE),
                   sprintf("tarvex: a view of %s elements cannot be writeable", type),
                   fixed = TRUE, info = type)
    }
  }
})

test_that("a converted view materializes when R asks for its data, and ends its pin", {
  ref <- standin_array("Int64", c(2, 2), c(1, -2, 2^40, 4))
  x <- view_of(ref)
  base <- settled_bytes()
  expect_identical(x + 0, matrix(c(1, -2, 2^40, 4), 2))    # R's arithmetic takes the data
  expect_identical(tarvex_info(x)[c("released", "materialized")],
                   list(released = TRUE, materialized = TRUE))
  expect_equal(pressure()$pinned_bytes, base - 32)
  standin_write(ref, 1, 99)                                   # no longer seen
  expect_identical(x[1, 1], 1)
  expect_silent(tarvex_release(x))
})

test_that("anyNA is answered without a pass where no NA can occur", {
  for (type in c("Int8", "Int16", "UInt16", "Bool", "Int64", "UInt32")) {
    x <- view_of(standin_array(type, 4, 1))
    expect_false(anyNA(x), info = type)
  }
  expect_true(anyNA(view_of(standin_array("Float32", 2, c(1, NaN)))))
  expect_true(anyNA(view_of(standin_array("Int32", 2, c(1, NA)))))
})

test_that("min and max of Float32 views are Julia's, by R's rules", {
  values <- c(2, NaN, -1)
  x <- view_of(standin_array("Float32", 3, values))
  calls <- count_of("pinned_minimum")
  expect_identical(min(x), min(values))
  expect_identical(max(x[-2]), 2)
  expect_equal(count_of("pinned_minimum"), calls + 1)
  expect_identical(range(view_of(standin_array("Int64", 3, c(5, -7, 1)))), c(-7, 5))
})

test_that("Int64 as integer64 keeps every bit, when bit64 is there", {
  skip_if_not_installed("bit64")
  ref <- standin_array("Int64", 3, c(2^62 + 2^10, -5, 0))
  x <- tarvex(ref, writeable = TRUE, int64 = "integer64")
  expect_s3_class(x, "integer64")
  expect_identical(as.character(x), c("4611686018427388928", "-5", "0"))
  tarvex_set(x, 3, 42)
  expect_identical(as.character(x[3]), "42")
  expect_identical(standin_read(ref)[3], 42)
  expect_false(tarvex_info(x)$materialized)
  expect_error(tarvex(ref, int64 = "long"), "should be one of")
})

test_that("element types R cannot hold are refused by pin, leaving no pin", {
  pins <- settled_count("live_pins")
  for (type in c("Float16", "UInt64", "String")) {
    expect_error(view_of(standin_array(type, 2)),
                 paste("tarvex: Julia pin failed: ArgumentError: tarvex cannot view elements",
                       "of type", type), fixed = TRUE, info = type)
  }
  expect_equal(count_of("live_pins"), pins)
})

test_that("strided layouts read as the Julia array does, and are read-only", {
  parent <- standin_array("Float64", c(3, 4), 1:12)
  layouts <- list(
    transpose = list(offset = 0, dims = c(4, 3), strides = c(3, 1)),
    row = list(offset = 8, dims = 4, strides = 3),                  # view(A, 2, :)
    every_other = list(offset = 0, dims = 6, strides = 2),          # view(vec(A), 1:2:12)
    reversed = list(offset = 88, dims = 12, strides = -1),          # view(vec(A), 12:-1:1)
    permuted = list(offset = 0, dims = c(2, 3, 2), strides = c(6, 1, 3))
  )
  for (name in names(layouts)) {
    l <- layouts[[name]]
    ref <- standin_view(parent, "Float64", l$offset, l$dims, l$strides)
    x <- view_of(ref)
    julia <- standin_read(ref)
    expect_identical(as.vector(x[]), julia, info = name)
    expect_identical(dim(x), if (length(l$dims) > 1) as.integer(l$dims), info = name)
    expect_identical(x[c(length(julia), 1)], julia[c(length(julia), 1)], info = name)
    expect_identical(min(x), min(julia), info = name)
    expect_identical(sum(x), sum(julia), info = name)
    expect_error(view_of(ref, writeable = TRUE), "elements are not contiguous", info = name)
    expect_identical(as.vector(x * 1), julia, info = name)      # materialized
    expect_true(tarvex_info(x)$materialized, info = name)
  }
  # a contiguous view of a parent reads in place, writeable
  col <- view_of(standin_view(parent, "Float64", 24, 3, 1), writeable = TRUE)
  expect_match(inspect_line(col), "tarvex_real", fixed = TRUE)
  tarvex_set(col, 1, 70)
  expect_identical(standin_read(parent)[4], 70)
})

test_that("a module from before strides still serves contiguous arrays", {
  on.exit(standin_clear_faults())
  standin_fault("no_strides")
  parent <- standin_array("Int32", c(2, 3), 1:6)
  expect_identical(view_of(parent)[2, 3], 6L)
  expect_error(view_of(standin_view(parent, "Int32", 0, c(3, 2), c(2, 1))),
               "not contiguous in column-major order", fixed = TRUE)
})

test_that("no strided read falls outside the array; a zero stride is refused", {
  parent <- standin_array("Float64", 4, 1:4)
  pins <- settled_count("live_pins")
  expect_error(view_of(standin_view(parent, "Float64", 8, 3, 2)),
               "reach outside the parent's memory", fixed = TRUE)
  expect_error(view_of(standin_view(parent, "Float64", 0, 3, 0)), "zero stride", fixed = TRUE)
  standin_fault("eltype_code", 1)     # a wrong but known code is read as R is told
  on.exit(standin_clear_faults())
  expect_equal(count_of("live_pins"), pins)
})

test_that("vectors longer than 2^31 - 1 are long vectors; arrays take any number of dims", {
  skip_if(nzchar(Sys.getenv("TARVEX_UNDER_VALGRIND")), "touches 2 GB of address space")
  n <- 2^31 + 10
  ref <- standin_array("UInt8", n)
  standin_write(ref, n - 1, 7)
  x <- view_of(ref)
  expect_identical(length(x), n)
  expect_null(dim(x))
  expect_identical(x[c(n - 1, 1)], as.raw(c(7, 0)))
  release(x)
})
