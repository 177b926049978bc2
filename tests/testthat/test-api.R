bind_runtime()

# An R object shaped like the bridge's handle on a Julia array.
julia_object <- function(ref) {
  obj <- new.env()
  obj$id <- ref
  class(obj) <- "JuliaObject"
  obj
}

test_that("a view's life through the exported functions", {
  ref <- rt_array("Float64", c(2, 2), 1:4)
  gc()
  base <- tarvex_gc_pressure()$pinned_bytes
  x <- tarvex(julia_object(ref), writeable = TRUE, dimnames = list(c("a", "b"), NULL))
  expect_true(is_tarvex(x))
  expect_identical(tarvex_info(x), list(type = "Float64", length = 4, writeable = TRUE,
                                        released = FALSE, materialized = FALSE))
  expect_identical(x["b", 2], c(b = 4))
  x[1, 1] <- 10
  expect_identical(rt_read(ref)[1], 10)
  expect_identical(tarvex_gc_pressure()$pinned_bytes, base + 32)
  expect_null(tarvex_release(x))
  expect_identical(tarvex_gc_pressure()$pinned_bytes, base)
  expect_warning(tarvex_release(x), "already released")
  y <- tarvex(rt_array("Int32", 3, 1:3), names = c("p", "q", "r"))
  expect_identical(y, c(p = 1L, q = 2L, r = 3L))
  expect_false(is_tarvex(1:3))
})

test_that("tarvex_release() returns nothing visible for a view, a materialized one and a frame", {
  ref <- rt_array("Int64", 3, 1:3)
  expect_invisible(tarvex_release(tarvex(ref)))
  v <- tarvex(ref)
  expect_identical(v + 1, c(2, 3, 4))                    # materializes v
  expect_message(expect_invisible(tarvex_release(v)), "held a private copy of its data")
  expect_silent(expect_warning(tarvex_release(v), "already released"))
  # a data frame of another class too (a tibble's)
  df <- tarvex_frame(rt_table(list(x = rt_array("Float64", 2, 1:2))))
  class(df) <- c("tbl_df", "tbl", "data.frame")
  expect_invisible(tarvex_release(df))
  expect_true(tarvex_info(df$x)$released)
  expect_error(tarvex_release(1:3), "not a tarvex object", fixed = TRUE)
})

test_that("bad arguments are refused before anything is pinned", {
  ref <- rt_array("Float64", 3)
  bad <- list(
    list(args = list(x = 1:3), msg = "'x' must be a JuliaObject"),
    list(args = list(x = NULL), msg = "'x' must be a JuliaObject"),
    list(args = list(x = julia_object(NULL)), msg = "'x' must be a JuliaObject"),
    list(args = list(x = structure(new.env(), class = "JuliaObject")), msg = "'x' must be a JuliaObject"),
    list(args = list(x = ref, writeable = NA), msg = "'writeable' must be TRUE or FALSE"),
    list(args = list(x = ref, writeable = "yes"), msg = "'writeable' must be TRUE or FALSE"),
    list(args = list(x = ref, writeable = c(TRUE, FALSE)), msg = "'writeable' must be TRUE or FALSE"),
    list(args = list(x = ref, writeable = 1), msg = "'writeable' must be TRUE or FALSE"),
    list(args = list(x = ref, names = list("a")), msg = "'names' must be NULL or an atomic vector"),
    list(args = list(x = ref, names = sum), msg = "'names' must be NULL or an atomic vector"),
    list(args = list(x = ref, dimnames = "a"), msg = "'dimnames' must be NULL or a list")
  )
  pins <- settled_pins()
  for (case in bad) {
    expect_error(do.call(tarvex, case$args), case$msg, fixed = TRUE, info = case$msg)
  }
  expect_equal(live_pins(), pins)
  expect_error(tarvex(rt_null_ref()), "tarvex: NULL Julia object", fixed = TRUE)
  expect_error(tarvex(julia_object(rt_null_ref())), "tarvex: NULL Julia object", fixed = TRUE)
})

test_that("an R value, as JuliaCall returns by default, is refused with the way to the Julia object", {
  # what julia_eval("rand(3)") and its kin give with need_return = "R"
  values <- list(vector = c(0.1, 0.2), matrix = matrix(1:4, 2), list = list(1, "a"),
                 strings = c("a", "b"), frame = data.frame(x = 1:2), none = NULL)
  for (what in names(values)) {
    for (f in list(tarvex, tarvex_frame)) {
      expect_error(f(values[[what]]), paste0(
        "tarvex: 'x' must be a JuliaObject or its external pointer, not an R value: JuliaCall ",
        "copies Julia's values into R unless asked for the Julia object, as with ",
        "julia_eval(code, need_return = \"Julia\")"), fixed = TRUE, info = what)
    }
  }
  # other objects are not R values JuliaCall made
  expect_error(tarvex(sum), "tarvex: 'x' must be a JuliaObject or its external pointer", fixed = TRUE)
  expect_false(grepl("need_return", error_of(tarvex(globalenv()))))
})

test_that("bad input anywhere gives a clear error or a documented result", {
  live <- view_of(rt_array("Float64", 3, 1:3))
  released <- view_of(rt_array("Float64", 2))
  release(released)
  null_address <- new("externalptr")
  inputs <- list(
    NULL = NULL, number = 1.5, integer = 2L, string = "a", list = list(1),
    fun = function(x) x, env = new.env(), data_frame = data.frame(a = 1),
    compact = 1:10, sorted = sort(c(3, 1, 2)), null_address = null_address,
    empty_double = numeric(), empty_int = integer(), empty_string = character(),
    na = NA, nan = NaN, inf = Inf, negative = -1, huge = 1e300, two64 = 2^64,
    released = released, other_type = "a fresh Int32 view, made for each call"
  )
  input <- function(name) {
    if (name == "other_type") view_of(rt_array("Int32", 3, 1:3)) else inputs[[name]]
  }
  # Each function with what it may answer instead of an error.
  functions <- list(
    C_tarvex_create_ref = function(v) call_tarvex("C_tarvex_create", v, FALSE, NULL, NULL),
    C_tarvex_release = function(v) call_tarvex("C_tarvex_release", v),
    C_is_tarvex = function(v) call_tarvex("C_is_tarvex", v),
    C_tarvex_info = function(v) call_tarvex("C_tarvex_info", v),
    C_tarvex_set_gc_threshold = function(v) call_tarvex("C_tarvex_set_gc_threshold", v),
    tarvex = function(v) tarvex(v),
    tarvex_writeable = function(v) tarvex(rt_null_ref(), writeable = v),
    tarvex_names = function(v) tarvex(rt_null_ref(), names = v),
    tarvex_dimnames = function(v) tarvex(rt_null_ref(), dimnames = v),
    tarvex_release = function(v) tarvex_release(v),
    is_tarvex = function(v) is_tarvex(v),
    tarvex_info = function(v) tarvex_info(v),
    tarvex_set_gc_threshold = function(v) tarvex_set_gc_threshold(v)
  )
  is_flag <- function(v, got) is.logical(got) && length(got) == 1 && !is.na(got)
  documented <- list(
    C_is_tarvex = is_flag,
    is_tarvex = is_flag,
    C_tarvex_info = function(v, got) is.list(got) && length(got) == 5,
    tarvex_info = function(v, got) is.list(got) && length(got) == 5 ||
      is.data.frame(v) && identical(names(got), c("column", "kind", "type", "released")),
    C_tarvex_set_gc_threshold = function(v, got) is.null(got) && is.numeric(v) && !is.na(v[1]) && v[1] >= 0,
    tarvex_set_gc_threshold = function(v, got) is.numeric(got) && length(got) == 1,
    tarvex_release = function(v, got) is.null(got),
    C_tarvex_release = function(v, got) is.null(got)
  )
  threshold <- pressure()$threshold
  counted <- settled_bytes()
  for (fname in names(functions)) {
    for (iname in names(inputs)) {
      info <- paste(fname, "<-", iname)
      v <- input(iname)
      got <- tryCatch(withCallingHandlers(functions[[fname]](v),
                                          warning = function(w) invokeRestart("muffleWarning")),
                      error = function(e) e)
      if (inherits(got, "error")) {
        expect_match(conditionMessage(got), "^(tarvex|not a tarvex object)", info = info)
        expect_identical(pressure()$threshold, threshold, info = info)
      } else {
        ok <- documented[[fname]]
        expect_true(!is.null(ok) && ok(v, got), info = info)
        set_threshold(threshold)
      }
    }
    rm(v)
    expect_identical(settled_bytes(), counted, info = fname)
  }
  # the views passed around are as they were
  expect_identical(live[], c(1, 2, 3))
  expect_true(call_tarvex("C_tarvex_info", released)$released)
})
