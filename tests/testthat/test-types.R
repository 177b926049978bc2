bind_runtime()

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
    ref <- rt_array(type, 3, t$values)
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
    ref <- rt_array(type, 3, t$values)
    if (t$direct) {
      x <- view_of(ref, writeable = TRUE)
      x[3] <- t$r[1]
      expect_identical(rt_read(ref), t$r[c(1, 2, 1)], info = type)
      tarvex_set(x, 2, t$r[3])
      expect_identical(rt_read(ref), t$r[c(1, 3, 1)], info = type)
    } else {
      expect_error(view_of(ref, writeable = TRUE),
                   sprintf("tarvex: a view of %s elements cannot be writeable", type),
                   fixed = TRUE, info = type)
      # the message names the way to write Int64 elements, where there is one
      expect_identical(grepl('int64 = "integer64"', error_of(view_of(ref, writeable = TRUE)),
                             fixed = TRUE), type == "Int64", info = type)
      strided <- rt_view(rt_array(type, 6, rep(t$values, each = 2)), seq(1, 5, 2))
      expect_false(grepl("integer64", error_of(view_of(strided, writeable = TRUE))), info = type)
    }
  }
})

test_that("a converted view materializes when R asks for its data, and ends its pin", {
  ref <- rt_array("Int64", c(2, 2), c(1, -2, 2^40, 4))
  x <- view_of(ref)
  base <- settled_bytes()
  expect_identical(x + 0, matrix(c(1, -2, 2^40, 4), 2))    # R's arithmetic takes the data
  expect_identical(tarvex_info(x)[c("released", "materialized")],
                   list(released = FALSE, materialized = TRUE))
  expect_equal(pressure()$pinned_bytes, base - 32)
  rt_write(ref, 1, 99)                                   # no longer seen
  expect_identical(x[1, 1], 1)
  expect_message(tarvex_release(x), "held a private copy of its data", fixed = TRUE)
  expect_identical(tarvex_info(x)[c("released", "materialized")],
                   list(released = TRUE, materialized = FALSE))
  expect_error(x[1], access_error, fixed = TRUE)
})

test_that("anyNA is answered without a pass where no NA can occur", {
  for (type in c("Int8", "Int16", "UInt16", "Bool", "Int64", "UInt32")) {
    x <- view_of(rt_array(type, 4, 1))
    expect_false(anyNA(x), info = type)
  }
  expect_true(anyNA(view_of(rt_array("Float32", 2, c(1, NaN)))))
  expect_true(anyNA(view_of(rt_array("Int32", 2, c(1, NA)))))
})

test_that("min and max of Float32 views are Julia's, by R's rules", {
  values <- c(2, NaN, -1)
  x <- view_of(rt_array("Float32", 3, values))
  calls <- if (!rt_is_julia()) count_of("pinned_minimum")
  expect_identical(min(x), min(values))
  expect_identical(max(x[-2]), 2)
  if (!rt_is_julia()) expect_equal(count_of("pinned_minimum"), calls + 1)
  expect_identical(range(view_of(rt_array("Int64", 3, c(5, -7, 1)))), c(-7, 5))
})

test_that("Int64 as integer64 keeps every bit, when bit64 is there", {
  skip_if_not_installed("bit64")
  ref <- rt_array("Int64", 3, c(2^62 + 2^10, -5, 0))
  x <- tarvex(ref, writeable = TRUE, int64 = "integer64")
  expect_s3_class(x, "integer64")
  expect_identical(as.character(x), c("4611686018427388928", "-5", "0"))
  tarvex_set(x, 3, 42)
  expect_identical(as.character(x[3]), "42")
  expect_identical(rt_read(ref)[3], 42)
  expect_false(tarvex_info(x)$materialized)
  for (bad in list("long", NA, NA_character_, c("integer64", "double"), 64, character())) {
    expect_error(tarvex(ref, int64 = bad), "tarvex: 'int64' must be \"double\" or \"integer64\"",
                 fixed = TRUE, info = deparse(bad))
  }
  expect_false(inherits(tarvex(ref, int64 = "double"), "integer64"))
  expect_s3_class(tarvex(ref, int64 = "int"), "integer64")
  # a read-only one is refused as any read-only view is, naming its own way
  expect_error(tarvex_set(tarvex(ref, int64 = "integer64"), 1, 0),
               paste("tarvex: cannot write into a read-only view; make it with",
                     'tarvex(x, writeable = TRUE, int64 = "integer64").'), fixed = TRUE)
})

test_that("integer64 applies to Int64 elements only: other arrays are viewed as without it", {
  skip_if_not_installed("bit64")
  for (type in c("Float64", "Int32", "UInt32", "Float32", "Union{Missing, Float64}")) {
    ref <- rt_array(type, 3, 1:3)
    writeable <- type %in% c("Float64", "Int32")
    for (maker in c("tarvex", "tarvex_frame")) {
      got <- if (maker == "tarvex") {
        tarvex(ref, writeable = writeable, int64 = "integer64")
      } else {
        tarvex_frame(rt_table(list(a = ref)), writeable = writeable, int64 = "integer64")$a
      }
      plain <- if (maker == "tarvex") tarvex(ref, writeable = writeable) else
        tarvex_frame(rt_table(list(a = ref)), writeable = writeable)$a
      info <- paste(type, maker)
      expect_identical(got, plain, info = info)
      expect_false(inherits(got, "integer64"), info = info)
      expect_identical(tarvex_info(got)$writeable, writeable, info = info)
    }
  }
  strings <- rt_strings(c("a", NA, "c"))
  expect_identical(tarvex(strings, int64 = "integer64"), c("a", NA, "c"))
  # and Int64 columns beside them are integer64
  df <- tarvex_frame(rt_table(list(a = rt_array("Float64", 2, 1:2), n = rt_array("Int64", 2, 1:2))),
                     int64 = "integer64")
  expect_identical(vapply(df, function(col) class(col)[1], ""), c(a = "numeric", n = "integer64"))
})

test_that("element types R cannot hold are refused by pin, leaving no pin", {
  pins <- settled_pins()
  for (type in c("Float16", "UInt64")) {    # arrays of String are views (test-strings.R)
    expect_error(view_of(rt_array(type, 2)),
                 paste("tarvex: Julia pin failed: ArgumentError: tarvex cannot view elements",
                       "of type", type), fixed = TRUE, info = type)
  }
  expect_equal(live_pins(), pins)
})

test_that("strided layouts read as the Julia array does, and are read-only", {
  parent <- rt_array("Float64", c(3, 4), 1:12)
  layouts <- list(
    transpose = rt_transpose(parent),
    adjoint = rt_adjoint(parent),
    row = rt_view(parent, 2, TRUE),
    every_other = rt_view(parent, TRUE, seq(1, 4, by = 2)),
    reversed = rt_view(rt_array("Float64", 12, 1:12), 12:1),
    permuted = rt_permutedims(rt_array("Float64", c(3, 2, 2), 1:12), c(3, 1, 2)),
    reinterpreted = rt_view(rt_reinterpret(rt_array("Int64", 6, -2:3), "Float64"), seq(1, 5, 2))
  )
  for (name in names(layouts)) {
    ref <- layouts[[name]]
    x <- view_of(ref)
    julia <- rt_read(ref)
    expect_identical(as.vector(x[]), julia, info = name)
    expect_identical(length(x), length(julia), info = name)
    expect_identical(x[c(length(julia), 1)], julia[c(length(julia), 1)], info = name)
    expect_identical(min(x), min(julia), info = name)
    expect_identical(sum(x), sum(julia), info = name)
    expect_error(view_of(ref, writeable = TRUE), "elements are not contiguous", info = name)
    expect_identical(as.vector(x * 1), julia, info = name)      # materialized
    expect_true(tarvex_info(x)$materialized, info = name)
  }
  expect_identical(dim(view_of(layouts$transpose)), c(4L, 3L))
  expect_identical(dim(view_of(layouts$permuted)), c(2L, 3L, 2L))
  expect_identical(view_of(layouts$row)[], c(2, 5, 8, 11))
  # a contiguous view of a parent reads in place, writeable
  col <- view_of(rt_view(parent, TRUE, 2), writeable = TRUE)
  expect_match(inspect_line(col), "tarvex_real", fixed = TRUE)
  tarvex_set(col, 1, 70)
  expect_identical(rt_read(parent)[4], 70)
})

test_that("what has no fixed strides, or is not an array, is refused naming it", {
  pins <- settled_pins()
  refusals <- list(
    list(ref = rt_adjoint(rt_array("ComplexF64", c(2, 2))), msg = "do not lie at fixed strides"),
    list(ref = rt_value(3.5), msg = paste("tarvex cannot view a Float64: it is not an array; make",
                                          "one in Julia \\(\\[x\\] for a single value,",
                                          "collect\\(x\\) otherwise\\)$")),
    list(ref = rt_value("text"), msg = "tarvex cannot view a String: it is not an array"),
    list(ref = rt_reinterpret(rt_array("UInt8", 40), "Float64", 2, 17),
         msg = "are not aligned to their size")
  )
  # the article fits the type (the stand-in's numbers are all Float64)
  if (rt_is_julia()) {
    refusals <- c(refusals, list(list(ref = rt_value(3L),
                                      msg = "tarvex cannot view an Int64: it is not an array")))
  }
  for (case in refusals) {
    expect_error(view_of(case$ref), paste0("^tarvex: Julia pin failed: ArgumentError: .*", case$msg),
                 info = case$msg)
  }
  expect_equal(live_pins(), pins)
})

test_that("no strided read falls outside the array; a zero stride is refused", {
  skip_unless_standin("Julia makes no such arrays on demand")
  parent <- rt_array("Float64", 4, 1:4)
  pins <- settled_pins()
  expect_error(view_of(standin_view(parent, "Float64", 8, 3, 2)),
               "reach outside the memory of its parent", fixed = TRUE)
  expect_error(view_of(standin_view(parent, "Float64", 0, 3, 0)), "zero stride", fixed = TRUE)
  expect_equal(live_pins(), pins)
})

test_that("vectors longer than 2^31 - 1 are long vectors; arrays take any number of dims", {
  skip_if(nzchar(Sys.getenv("TARVEX_UNDER_VALGRIND")), "touches 2 GB of address space")
  n <- 2^31 + 10
  ref <- rt_array("UInt8", n)
  rt_write(ref, n - 1, 7)
  x <- view_of(ref)
  expect_identical(length(x), n)
  expect_null(dim(x))
  expect_identical(x[c(n - 1, 1)], as.raw(c(7, 0)))
  release(x)
})

test_that("a refused element type is named with the conversion that makes it viewable", {
  cases <- list(Float16 = "Float64.(A) of it gives an array that tarvex can view",
                `Union{Missing, UInt8}` =
                  "convert(Array{Union{Missing, Float64}}, A) of it gives an array that tarvex can view")
  for (type in names(cases)) {
    expect_error(view_of(rt_array(type, 2, 1)),
                 sprintf("tarvex cannot view elements of type %s; %s", type, cases[[type]]),
                 fixed = TRUE, info = type)
  }
})

test_that("a refusal says what to do, and what it says makes an array tarvex views", {
  skip_unless_julia("needs Julia's ranges, index views and element types")
  cases <- list(
    list(a = "UInt8(1):UInt8(5)", msg = "not of a UnitRange{UInt8}; collect(r) of it gives a Vector",
         fix = "collect(%s)"),
    list(a = "view([1.0, 2.0, 3.0], [1, 3])", fix = "copy(%s)",
         msg = "do not lie at fixed strides; copy(view(A, idx)) of it gives an Array"),
    list(a = "['a', 'b']", fix = "string.(%s)",
         msg = "elements of type Char; string.(A) of it gives Strings, which tarvex views"),
    list(a = "[:x, :y]", fix = "string.(%s)", msg = "elements of type Symbol; string.(A)"),
    list(a = "Float16[1, 2]", fix = "Float64.(%s)",
         msg = "elements of type Float16; Float64.(A) of it gives an array that tarvex can view"),
    list(a = "[1//2, 3//4]", fix = "Float64.(%s)", msg = "Float64.(A) of it"),
    list(a = "Union{Missing, UInt8}[1, missing]", fix = "convert(Array{Union{Missing, Float64}}, %s)",
         msg = "convert(Array{Union{Missing, Float64}}, A) of it gives an array"),
    list(a = "[(1, 2)]", fix = NULL,
         msg = "convert it in Julia to numbers or to strings (string.(A)) first")
  )
  pins <- settled_pins()
  for (case in cases) {
    expect_error(view_of(rt_eval_ref(case$a)), case$msg, fixed = TRUE, info = case$a)
    if (!is.null(case$fix)) {
      fixed <- view_of(rt_eval_ref(sprintf(case$fix, case$a)))
      expect_true(is_tarvex(fixed), info = case$a)
      release(fixed)
    }
  }
  expect_equal(live_pins(), pins)
})
