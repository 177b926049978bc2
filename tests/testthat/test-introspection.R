bind_runtime()

is_view <- function(x) call_tarvex("C_is_tarvex", x)

test_that("objects that are not views are told apart and refused", {
  others <- list(
    plain_double = c(1, 2), plain_int = 1:2 + 0L, compact = 1:10,
    sorted = sort(c(3, 1, 2)), wrapper = .Internal(wrap_meta(c(1, 2), 0L, 0L)),
    string_compact = as.character(1:3), list = list(1), null = NULL,
    extptr = rt_null_ref(), env = globalenv(), fun = sum,
    data_frame = data.frame(a = 1)
  )
  for (name in names(others)) {
    expect_identical(is_view(others[[name]]), FALSE, info = name)
    expect_error(info_of(others[[name]]), "not a tarvex object", fixed = TRUE, info = name)
  }
})

test_that("views report type, length and status", {
  ref <- rt_array("Int32", c(3, 2), 1:6)
  fresh <- view_of(ref)
  expect_true(is_view(fresh))
  expect_identical(info_of(fresh), list(type = "Int32", length = 6, writeable = FALSE,
                                        released = FALSE, materialized = FALSE))
  real <- view_of(rt_array("Float64", 5), writeable = NA)
  expect_identical(info_of(real)[c("type", "length", "writeable")],
                   list(type = "Float64", length = 5, writeable = NA))
  release(fresh)
  expect_true(is_view(fresh))
  expect_identical(info_of(fresh), list(type = "Int32", length = 6, writeable = FALSE,
                                        released = TRUE, materialized = FALSE))
  if (!rt_is_julia()) {
    on.exit(standin_clear_faults())
    standin_fault("null_ptr")
    unpinned <- view_of(rt_array("Float64", 2), writeable = TRUE)
    expect_true(is_view(unpinned))
    expect_true(info_of(unpinned)$released)
    release(unpinned)
  }
})
