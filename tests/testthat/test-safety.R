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

test_that("sharing R's wrapper objects gives Julia memory no wrapper can swap away", {
  x <- as.double(1:1e5)
  x[1] <- 1
  m <- x
  dim(m) <- c(1000L, 100L)                 # R wraps x
  h <- tarvex_share(m)
  row <- tail(tarvex_shares(), 1)
  expect_true(row$copy)
  s <- structure(m, class = "foo")
  invisible(crossprod(m))                  # R swaps the wrapper's data for a copy
  rm(s, x)
  gc()
  expect_identical(rt_read(h)[c(1, 1e5)], c(1, 1e5))
  rt_write(h, 2, -1)                       # Julia's writes stay in its copy
  expect_identical(m[2], 2)
})

test_that("tarvex_set writes first and warns after, so a handler cannot pull the memory away", {
  release_on_warning <- function(v) {
    withCallingHandlers(tarvex_set(v, 1:3, c(7, 8)), warning = function(w) {
      tarvex_release(v)
      invokeRestart("muffleWarning")
    })
  }
  ref <- rt_array("Float64", 3, 1:3)
  v <- tarvex(ref, writeable = TRUE)
  release_on_warning(v)
  expect_identical(rt_read(ref), c(7, 8, 7))
  expect_true(tarvex_info(v)$released)
  # an array only the pin holds: its memory goes with the release
  v <- tarvex(rt_array("Float64", 3, 1:3), writeable = TRUE)
  gc()
  release_on_warning(v)
  expect_true(tarvex_info(v)$released)
})

test_that("a damaged saved view reads back as a released view with a warning, never a crash", {
  got <- in_fresh_bound_r(function() {
    library(tarvex)
    # The saved state of a released view: its length, element type code
    # and writeable flag, at known places in an XDR stream.
    int <- function(k) writeBin(as.integer(k), raw(), size = 4, endian = "big")
    dbl <- function(x) writeBin(as.double(x), raw(), size = 8, endian = "big")
    state_bytes <- function(length, code, writeable) {
      c(int(14), int(1), dbl(length), int(13), int(1), int(code), int(13), int(1), int(writeable))
    }
    damaged <- function(x, length, code, writeable, ...) {
      s <- serialize(x, NULL, xdr = TRUE)
      info <- tarvex_info(x)
      old <- state_bytes(info$length, match(info$type, c("Float64", "Int32", "Float32", "Int64",
                         "ComplexF64", "UInt8", "Bool", "Int8", "Int16", "UInt16", "UInt32",
                         "ComplexF32")), as.integer(info$writeable))
      at <- which(vapply(seq_len(length(s) - length(old) + 1),
                         function(k) identical(s[k:(k + length(old) - 1)], old), TRUE))
      stopifnot(length(at) == 1)
      s[at:(at + length(old) - 1)] <- state_bytes(length, code, writeable)
      s
    }
    kinds <- list(
      real = rt_array("Float64", c(2, 3)), integer = rt_array("Int32", 4),
      converted = rt_array("Float32", 5), logical = rt_array("Bool", 2),
      complex = rt_array("ComplexF64", 2), raw = rt_array("UInt8", 3),
      strided = rt_transpose(rt_array("Float64", c(2, 3)))
    )
    set.seed(1)
    fields <- list(
      length = c(0, -1, 1e300, NaN, NA, Inf, 2^62, 0.5, 3, 6, sample(1e6, 3)),
      code = c(0L, -1L, 13L, 99L, NA, .Machine$integer.max, 1:12),
      writeable = c(0L, 1L, NA, 2L, -7L))
    outcomes <- character()
    for (kind in names(kinds)) {
      x <- tarvex(kinds[[kind]])
      tarvex_release(x)
      for (length in fields$length) for (code in fields$code) for (w in fields$writeable) {
        s <- suppressWarnings(damaged(x, length, code, w))
        back <- tryCatch(withCallingHandlers(unserialize(s), warning = function(w) {
          outcomes[[length(outcomes) + 1]] <<- "warned"
          invokeRestart("muffleWarning")
        }), error = function(e) e)
        outcomes[[length(outcomes) + 1]] <- if (inherits(back, "error")) "error"
          else if (is_tarvex(back) && tarvex_info(back)$released) "released"
          else "other"
        if (!inherits(back, "error") && is_tarvex(back))
          stopifnot(inherits(tryCatch(back[1], error = function(e) e), "error") || length(back) == 0)
      }
    }
    table(outcomes)
  })
  expect_false("other" %in% names(got))
  expect_gt(got[["released"]], 1000)
  expect_gt(got[["warned"]], 1000)
})
