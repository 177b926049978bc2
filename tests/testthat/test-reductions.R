bind_standin()

# Julia sums pairwise in doubles and orders -0.0 below 0.0; R sums in
# order, in long doubles where it can, and keeps the first of two equal
# values. On these values the two give different answers, so each result
# shows who computed it.
sum_values <- c(1e16, rep(1, 1023), -1e16, rep(1, 1023))   # Julia 0, R 2046 (1023 in doubles)
min_values <- c(0, -0)             # Julia -0, R 0
max_values <- c(-0, 0)             # Julia 0, R -0

reductions <- list(
  list(f = sum, values = sum_values, func = "pinned_sum", julia = 0),
  list(f = min, values = min_values, func = "pinned_minimum", julia = -0),
  list(f = max, values = max_values, func = "pinned_maximum", julia = 0)
)

# The result with what it says of signed zeros.
signed <- function(v) c(v, 1 / v)

test_that("sum, min and max of a live real view are answered by Julia", {
  for (r in reductions) {
    x <- view_of(standin_array("Float64", length(r$values), r$values))
    calls <- count_of(r$func)
    expect_identical(signed(r$f(x)), signed(r$julia), info = r$func)
    expect_equal(count_of(r$func), calls + 1, info = r$func)
    expect_false(identical(signed(r$f(r$values)), signed(r$julia)))
  }
})

test_that("R answers, as for a plain vector, whenever Julia cannot", {
  on.exit({ standin_clear_faults(); bind_standin() })
  views <- lapply(reductions, function(r) view_of(standin_array("Float64", length(r$values), r$values)))
  # asked: how often Julia is asked before R answers
  check_r_answers <- function(setting, ..., asked = 0) {
    for (k in seq_along(reductions)) {
      r <- reductions[[k]]
      calls <- count_of(r$func)
      expect_identical(signed(r$f(views[[k]], ...)), signed(r$f(r$values, ...)), info = setting)
      expect_equal(count_of(r$func), calls + asked, info = setting)
    }
  }
  check_r_answers("na.rm = TRUE", na.rm = TRUE)
  if (getRversion() >= "4.5.0") {
    # R 4.5 and later refuse na.rm = NA, for a view as for a plain vector,
    # before Julia is asked.
    for (k in seq_along(reductions)) {
      r <- reductions[[k]]
      calls <- count_of(r$func)
      expect_error(r$f(r$values, na.rm = NA), "NA in coercion to boolean", fixed = TRUE)
      expect_error(r$f(views[[k]], na.rm = NA), "NA in coercion to boolean", fixed = TRUE)
      expect_equal(count_of(r$func), calls)
    }
  } else {
    check_r_answers("na.rm = NA", na.rm = NA)
  }
  standin_fault("reduce_throws")
  check_r_answers("Julia throws", asked = 1)
  standin_clear_faults()
  call_tarvex("C_tarvex_shutdown")
  check_r_answers("after shutdown")
  standin_fault("no_reductions")
  call_tarvex("C_tarvex_init_runtime")
  check_r_answers("no reductions in TarvexSupport")
})

test_that("empty views get R's answers and warnings", {
  x <- view_of(standin_array("Float64", 0))
  expect_identical(sum(x), 0)
  warned <- function(expr) tryCatch(expr, warning = conditionMessage)
  expect_identical(warned(min(x)), warned(min(numeric())))
  expect_identical(warned(max(x)), warned(max(numeric())))
  expect_identical(suppressWarnings(c(min(x), max(x))), c(Inf, -Inf))
})

test_that("integer views never call Julia to reduce", {
  x <- view_of(standin_array("Int32", 4, c(3, -2, 7, 1)))
  before <- standin_counts()[c("pinned_sum", "pinned_minimum", "pinned_maximum")]
  expect_identical(c(sum(x), min(x), max(x)), c(9L, -2L, 7L))
  expect_identical(standin_counts()[names(before)], before)
})

test_that("reductions of a released view raise the access error", {
  x <- view_of(standin_array("Float64", 3, 1:3))
  release(x)
  asked <- function() standin_counts()[c("pinned_sum", "pinned_minimum", "pinned_maximum")]
  before <- asked()
  for (f in list(sum, min, max)) expect_error(f(x), access_error, fixed = TRUE)
  expect_identical(asked(), before)
})

test_that("anyNA sees missing values in Julia memory and written through a view", {
  ref <- standin_array("Float64", 4, c(1, 2, 3, 4))
  x <- view_of(ref, writeable = TRUE)
  expect_false(anyNA(x))
  standin_write(ref, 2, NaN)
  expect_true(anyNA(x))
  standin_write(ref, 2, 0)
  x[3] <- NA
  expect_true(anyNA(x))
  expect_identical(is.na(x), c(FALSE, FALSE, TRUE, FALSE))
})

test_that("in forked children R computes reductions from the inherited memory", {
  skip_on_os("windows")
  x <- view_of(standin_array("Float64", length(sum_values), sum_values))
  got <- parallel::mcparallel(list(sum = sum(x), min = min(x), foreign = count_of("foreign_calls")))
  got <- parallel::mccollect(got)[[1]]
  expect_identical(got$sum, sum(sum_values))
  expect_identical(got$min, -1e16)
  expect_equal(got$foreign, 0)
  expect_identical(sum(x), 0)              # the parent still asks Julia
})
