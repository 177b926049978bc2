bind_runtime()

# ---- R data frames in Julia ---------------------------------------------------

test_that("a data frame goes to Julia as a NamedTuple: numbers shared, strings copied", {
  df <- data.frame(x = c(1.5, NA, -3), i = c(1L, NA, 3L), flag = c(TRUE, NA, FALSE),
                   z = c(1i, 2, NA), b = as.raw(c(1, 2, 255)),
                   s = c("a", NA, "\u00e9t\u00e9"), f = factor(c("lo", "hi", NA)),
                   stringsAsFactors = FALSE)
  before <- nrow(tarvex_shares())
  h <- tarvex_share(df, name = "r_table")
  shares <- tarvex_shares()
  expect_identical(nrow(shares) - before, 5L)
  mine <- tail(shares, 5)
  expect_identical(mine$name, paste0("r_table.", c("x", "i", "flag", "z", "b")))
  expect_identical(mine$type, c("Float64", "Int32", "Int32", "ComplexF64", "UInt8"))
  expect_identical(mine$copy, rep(FALSE, 5))
  expect_identical(rt_read(rt_column(h, "x")), df$x)
  expect_identical(rt_read(rt_column(h, "flag")), c(1L, NA, 0L))
  # Julia's writes land in R's vector, as for any share
  rt_write(rt_column(h, "x"), 1, 99)
  expect_identical(df$x, c(99, NA, -3))
  # read back through tarvex: the shared columns are views of R's memory
  back <- tarvex_frame(h)
  expect_identical(back, transform(df, flag = as.integer(flag), f = as.character(f)))
  # and the strings Julia copied are views of Julia's strings
  expect_identical(tarvex_info(back)$kind, c(rep("view", 4), "view", "converted view", "converted view"))
  if (rt_is_julia()) {
    expect_identical(rt_eval("eltype(r_table.s), eltype(r_table.f), r_table.s[3]"),
                     "(Union{Missing, String}, Union{Missing, String}, \"\u00e9t\u00e9\")")
    expect_identical(rt_eval("r_table.x === getfield(Main, :r_table)[1]"), "true")
  }
})

test_that("the columns of a data frame shared with Julia stay while Julia's table reaches them", {
  gc(); rt_gc()
  base <- tarvex_gc_pressure()$shared_bytes
  h <- tarvex_share(local(data.frame(x = as.double(1:1000), s = "k")))
  julia <- rt_hold(h)
  rm(h)
  gc(); gc(); rt_gc()
  expect_identical(rt_read(rt_column(julia, "x"))[1000], 1000)
  expect_equal(tarvex_gc_pressure()$shared_bytes, base + 8000)
  rt_drop(julia)
  gc(); rt_gc()
  expect_equal(tarvex_gc_pressure()$shared_bytes, base)
})

test_that("columns Julia cannot get refuse the data frame, naming them; nothing stays shared", {
  gc(); rt_gc()
  before <- tarvex_gc_pressure()$shared_bytes
  cases <- list(
    list(df = data.frame(x = 1:3, d = as.Date("2024-01-01") + 0:2), msg = "column d is of class Date"),
    list(df = data.frame(x = 1:2, l = I(list(1, "a"))), msg = "column l is of class AsIs"),
    list(df = local({ d <- data.frame(x = 1:2); d$m <- matrix(1:4, 2); d }), msg = "column m is a matrix"),
    list(df = structure(list(a = 1, a = 2), class = "data.frame", row.names = 1L),
         msg = "need names, each its own")
  )
  for (case in cases) {
    expect_error(tarvex_share(case$df), case$msg, fixed = TRUE)
  }
  expect_error(tarvex_share(data.frame(x = 1), name = "1x"), "'name' must be a Julia identifier")
  gc(); rt_gc()
  expect_identical(tarvex_gc_pressure()$shared_bytes, before)
})

test_that("empty data frames and frames without rows go to Julia", {
  h <- tarvex_share(data.frame(x = numeric(), s = character()))
  expect_identical(tarvex_frame(h), data.frame(x = numeric(), s = character()))
  h <- tarvex_share(data.frame())
  expect_identical(tarvex_frame(h), data.frame())
})

test_that("a frame of a Julia table shared back gives Julia its own arrays", {
  x <- rt_array("Float64", 3, 1:3)
  df <- tarvex_frame(rt_table(list(x = x, s = rt_strings(c("a", "b", "c")))))
  h <- tarvex_share(df)
  rt_write(rt_column(h, "x"), 2, 20)
  expect_identical(rt_read(x), c(1, 20, 3))
  expect_identical(df$x, c(1, 20, 3))
})
