bind_runtime()

# A writeable view of values that only the view's pin keeps in Julia (the
# reference R had is collected), which nothing refers to once returned.
temporary <- function(type, values) {
  v <- tarvex(rt_array(type, length(values), values), writeable = TRUE)
  gc()
  v
}

# The result of f, or the message of its error; warnings muffled.
quietly <- function(f) {
  tryCatch(suppressWarnings(f()), error = conditionMessage)
}

test_that("R's Math and Ops groups on temporaries read only live memory", {
  types <- list(
    Float64 = list(values = c(0.5, -2, 4, NA, 9), plain = c(0.5, -2, 4, NA, 9)),
    Int32 = list(values = c(1, -2, 4, NA, 9), plain = c(1L, -2L, 4L, NA, 9L)),
    ComplexF64 = list(values = c(1 + 1i, -2, 4i, 0, 9), plain = c(1 + 1i, -2, 4i, 0, 9)),
    UInt8 = list(values = c(1, 2, 4, 0, 255), plain = as.raw(c(1, 2, 4, 0, 255)))
  )
  math <- setdiff(getGroupMembers("Math"), c("cumall", "cumany"))
  ops <- getGroupMembers("Ops")
  for (type in names(types)) {
    t <- types[[type]]
    for (f in math) {
      fun <- get(f)
      got <- quietly(function() fun(temporary(type, t$values)))
      expect_identical(got, quietly(function() fun(t$plain)), info = paste(type, f))
    }
    for (f in ops) {
      fun <- get(f)
      other <- t$plain[c(2, 3, 1, 5, 4)]
      expect_identical(quietly(function() fun(temporary(type, t$values), other)),
                       quietly(function() fun(t$plain, other)), info = paste(type, f))
      expect_identical(quietly(function() fun(other, temporary(type, t$values))),
                       quietly(function() fun(other, t$plain)), info = paste(type, f, "right"))
    }
    for (f in c("-", "!")) {
      fun <- get(f)
      expect_identical(quietly(function() fun(temporary(type, t$values))),
                       quietly(function() fun(t$plain)), info = paste(type, "unary", f))
    }
  }
  # the pins those temporaries held end at the next tarvex call
  expect_silent(pressure())
})

test_that("a temporary's result never reaches Julia, which still holds the array", {
  values <- c(4, 9, 16)
  ref <- rt_array("Float64", 3, values)
  for (op in list(sqrt, exp, function(v) v * 2, function(v) -v, cumsum, abs)) {
    got <- op(tarvex(ref, writeable = TRUE))
    expect_identical(got, op(values))
    expect_identical(rt_read(ref), values)
  }
})

test_that("no result of R's is written into Julia through a temporary view", {
  values <- c(4, 9, 16, 25)
  # each as a user types it: the view is a temporary that nothing refers to
  ops <- list(
    quote(sqrt(tarvex(ref, writeable = TRUE))), quote(tarvex(ref, TRUE) * 10),
    quote(-tarvex(ref, TRUE)), quote(exp(tarvex(ref, TRUE))),
    quote(log(tarvex(ref, TRUE))), quote(tarvex(ref, TRUE) / 2),
    quote(tarvex(ref, TRUE) |> sqrt() |> exp())
  )
  for (op in ops) {
    ref <- rt_array("Float64", 4, values)
    base <- settled_bytes()
    got <- eval(op)
    expected <- eval(do.call(substitute, list(op, list(tarvex = function(...) values))))
    expect_identical(as.vector(got), expected, info = deparse(op))
    expect_identical(rt_read(ref), values, info = deparse(op))
    # the temporary gave its pin back when it got its own copy
    expect_equal(pressure()$pinned_bytes, base, info = deparse(op))
  }
  # an integer view, and a view R keeps using afterwards
  iref <- rt_array("Int32", 3, 1:3)
  expect_identical(-tarvex(iref, writeable = TRUE), -(1:3))
  expect_identical(rt_read(iref), 1:3)
  ref <- rt_array("Float64", 4, values)
  x <- tarvex(ref, writeable = TRUE)
  y <- x * 2
  x[2] <- 0                                  # a named view still writes through
  expect_identical(rt_read(ref), c(4, 0, 16, 25))
  expect_identical(y, values * 2)
})

test_that("a temporary that got its own copy reports itself materialized", {
  ref <- rt_array("Float64", 3, c(1, 4, 9))
  v <- sqrt(tarvex(ref, writeable = TRUE))   # R reused the temporary for the result
  expect_true(is_tarvex(v))
  expect_identical(tarvex_info(v)[c("released", "materialized")],
                   list(released = FALSE, materialized = TRUE))
  expect_output(.Internal(inspect(v)), "released, materialized", fixed = TRUE)
  expect_identical(v[], c(1, 2, 3))
  expect_error(tarvex_set(v, 1, 0), "it is materialized", fixed = TRUE)
  expect_identical(rt_read(ref), c(1, 4, 9))
  # releasing it drops the private copy, and says so
  expect_message(expect_null(tarvex_release(v)), "held a private copy of its data", fixed = TRUE)
  expect_identical(tarvex_info(v)[c("released", "materialized")],
                   list(released = TRUE, materialized = FALSE))
  expect_error(v[1], access_error, fixed = TRUE)
})
