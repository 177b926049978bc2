bind_runtime()

# Values on which a careless reduction differs from R's: NA against NaN in
# either order, signed zeros (1 / result tells them apart), and sums that
# need R's extended-precision accumulator.
cases <- list(
  c(NaN, NA, 1), c(NA, NaN, 1), c(1, NaN, -Inf), c(0, -0), c(-0, 0),
  c(3, 1, 2, Inf), c(1e16, 1, -1e16), rep(0.1, 10), c(1e20, 1, -1e20)
)

# How often the stand-in was asked for Julia's min and max, or for any
# call; NA on a real Julia, where no count is kept.
asked <- function(counter = c("pinned_minimum", "pinned_maximum")) {
  if (rt_is_julia()) NA else sum(standin_counts()[counter])
}
expect_asked <- function(before, n, counter = c("pinned_minimum", "pinned_maximum"), ...) {
  if (!rt_is_julia()) expect_equal(asked(counter), before + n, ...)
}

# A result with what it says of signed zeros and of NA against NaN, or the
# message of its error.
outcome <- function(expr) {
  tryCatch({ v <- expr; list(v, 1 / v, is.na(v) & !is.nan(v)) },
           error = conditionMessage, warning = conditionMessage)
}

test_that("min and max are answered by Julia, and sum by R, with R's answers", {
  for (values in cases) {
    x <- view_of(rt_array("Float64", length(values), values))
    for (f in c("min", "max", "sum")) {
      info <- paste0(f, "(", deparse(values), ")")
      # Julia's answer is one call of its function; R's sum calls nothing
      counter <- c(min = "pinned_minimum", max = "pinned_maximum", sum = "jl_call1")[[f]]
      gc()                        # finalizers of earlier views call Julia now, not below
      before <- asked(counter)
      expect_identical(outcome(get(f)(x)), outcome(get(f)(values)), info = info)
      expect_asked(before, f != "sum", counter, info = info)
    }
  }
})

test_that("R answers, as for a plain vector, whenever Julia cannot", {
  on.exit({ if (!rt_is_julia()) standin_clear_faults(); bind_runtime() })
  views <- lapply(cases, function(v) view_of(rt_array("Float64", length(v), v)))
  # calls: how often Julia is asked before R answers
  check_r_answers <- function(setting, ..., calls = 0) {
    for (k in seq_along(cases)) {
      for (f in c("min", "max")) {
        counter <- paste0("pinned_", f, "imum")
        before <- asked(counter)
        expect_identical(outcome(get(f)(views[[k]], ...)), outcome(get(f)(cases[[k]], ...)),
                         info = paste(setting, f, deparse(cases[[k]])))
        expect_asked(before, calls, counter, info = setting)
      }
    }
  }
  check_r_answers("na.rm = TRUE", na.rm = TRUE)
  # R 4.2 takes na.rm = NA; later versions refuse it, for views as for plain vectors
  check_r_answers("na.rm = NA", na.rm = NA)
  call_tarvex("C_tarvex_shutdown")
  check_r_answers("after shutdown")
  if (!rt_is_julia()) {
    standin_fault("reduce_throws")
    bind_runtime()
    standin_fault("reduce_throws")
    check_r_answers("Julia throws", calls = 1)
    standin_clear_faults()
    standin_fault("no_reductions")
    call_tarvex("C_tarvex_init_runtime")
    check_r_answers("no reductions in TarvexSupport")
  }
})

test_that("sum of a converted view is R's sum of the R values, to the last bit", {
  # Julia's element types whose views convert to doubles, each with values
  # it holds exactly; missing reads as NA
  typed <- list(
    Float32 = c(cases, list(c(1e7, 0.5, -1e7), numeric())),
    Int64 = list(c(2^53, 1, 1, -2^53), c(-5, 3, 0), c(2^62, 2^62, 1)),
    UInt32 = list(c(4294967295, 1, 7), 0),
    "Union{Missing, Float64}" = c(cases, list(c(NA, 1e16, 1, -1e16), c(NA, NA)))
  )
  for (type in names(typed)) {
    for (values in typed[[type]]) {
      ref <- rt_array(type, length(values), values)
      x <- view_of(ref)
      plain <- x[]
      for (narm in c(FALSE, TRUE)) {
        info <- paste0(type, ": sum(", deparse(values), ", na.rm = ", narm, ")")
        expect_identical(outcome(sum(x, na.rm = narm)), outcome(sum(plain, na.rm = narm)), info = info)
      }
    }
  }
  # strided and materialized views are summed by R, with the same answer
  strided <- view_of(rt_view(rt_array("Float32", 6, c(1, 0.1, 2, 0.2, 3, 0.3)), seq(1, 6, by = 2)))
  expect_identical(sum(strided), sum(strided[]))
  m <- view_of(rt_array("Int64", 3, c(1, 2, 3)))
  m[1] <- 10
  expect_identical(sum(m), 15)
})

test_that("empty views get R's answers and warnings", {
  x <- view_of(rt_array("Float64", 0))
  expect_identical(sum(x), 0)
  warned <- function(expr) tryCatch(expr, warning = conditionMessage)
  expect_identical(warned(min(x)), warned(min(numeric())))
  expect_identical(warned(max(x)), warned(max(numeric())))
  expect_identical(suppressWarnings(c(min(x), max(x))), c(Inf, -Inf))
})

test_that("integer views never call Julia to reduce", {
  x <- view_of(rt_array("Int32", 4, c(3, -2, 7, 1)))
  before <- asked()
  expect_identical(c(sum(x), min(x), max(x)), c(9L, -2L, 7L))
  expect_asked(before, 0)
})

test_that("reductions of a released view raise the access error", {
  x <- view_of(rt_array("Float64", 3, 1:3))
  release(x)
  before <- asked()
  for (f in list(sum, min, max)) expect_error(f(x), access_error, fixed = TRUE)
  expect_asked(before, 0)
})

test_that("anyNA sees missing values in Julia memory and written through a view", {
  ref <- rt_array("Float64", 4, c(1, 2, 3, 4))
  x <- view_of(ref, writeable = TRUE)
  expect_false(anyNA(x))
  rt_write(ref, 2, NaN)
  expect_true(anyNA(x))
  rt_write(ref, 2, 0)
  x[3] <- NA
  expect_true(anyNA(x))
  expect_identical(is.na(x), c(FALSE, FALSE, TRUE, FALSE))
})

test_that("a forked child computes the parent's answers, without Julia", {
  skip_on_os("windows")
  values <- c(1e16, 1, -1e16, NaN, -0, 0)
  x <- view_of(rt_array("Float64", length(values), values))
  parent <- lapply(list(sum, min, max), function(f) outcome(f(x)))
  child <- parallel::mcparallel(list(
    answers = lapply(list(sum, min, max), function(f) outcome(f(x))),
    foreign = if (rt_is_julia()) 0 else count_of("foreign_calls")))
  child <- parallel::mccollect(child)[[1]]
  expect_identical(child$answers, parent)
  expect_identical(parent, lapply(list(sum, min, max), function(f) outcome(f(values))))
  expect_equal(child$foreign, 0)
})
