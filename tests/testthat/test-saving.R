bind_runtime()

test_that("serialization stores plain vectors with values and attributes", {
  ref <- rt_array("Int32", c(2, 3), 1:6)
  x <- view_of(ref, dimnames = list(c("a", "b"), NULL))
  plain <- matrix(1:6, 2, dimnames = list(c("a", "b"), NULL))
  back <- unserialize(serialize(x, NULL))
  expect_identical(back, plain)
  file <- tempfile(fileext = ".rds")
  saveRDS(x, file)
  rt_write(ref, 1, 99)                 # later changes are not in the file
  back <- readRDS(file)
  expect_identical(back, plain)
  expect_false(grepl("tarvex", paste(capture.output(.Internal(inspect(back))), collapse = "")))
})

test_that("a saved view reads back in an R without tarvex, with no copy made to save it", {
  ref <- rt_array("Int32", c(2, 3), 1:6)
  x <- view_of(ref, dimnames = list(c("a", "b"), NULL))
  files <- c(rds = tempfile(fileext = ".rds"), rdata = tempfile(fileext = ".RData"))
  saveRDS(x, files[["rds"]])
  save(x, file = files[["rdata"]])
  got <- callr::r(function(files) {
    rds <- readRDS(files[["rds"]])
    env <- new.env()
    load(files[["rdata"]], env)
    list(rds = rds, rdata = env$x, tarvex = "tarvex" %in% loadedNamespaces(),
         found = nzchar(system.file(package = "tarvex")))
  }, list(files), libpath = .Library)
  plain <- matrix(1:6, 2, dimnames = list(c("a", "b"), NULL))
  expect_identical(got[c("rds", "rdata", "tarvex", "found")],
                   list(rds = plain, rdata = plain, tarvex = FALSE, found = FALSE))
  # saving streams the Julia memory: R's heap does not grow by a copy
  big <- view_of(rt_array("Float64", 1e6, 1))
  gc(reset = TRUE)
  before <- gc()[2, "max used"]
  con <- file(tempfile(), "wb")
  serialize(big, con)
  close(con)
  expect_lt(gc()[2, "max used"] - before, 1e6 / 2)   # in Vcells of 8 bytes
})

test_that("saving a converted or strided view leaves it pinned, as it was", {
  refs <- list(converted = rt_array("Float32", 4, 1:4),
               strided = rt_view(rt_array("Float64", 8, 1:8), seq(1, 7, 2)))
  for (kind in names(refs)) {
    x <- view_of(refs[[kind]])
    for (save in list(function(v) serialize(v, NULL), function(v) serialize(v, NULL, xdr = FALSE),
                      function(v) serialize(v, NULL, ascii = TRUE))) {
      back <- unserialize(save(x))
      expect_identical(back, x[], info = kind)
      expect_false(is_tarvex(back), info = kind)
      expect_identical(tarvex_info(x)[c("released", "materialized")],
                       list(released = FALSE, materialized = FALSE), info = kind)
    }
    rt_write(refs[[kind]], 1, 50)         # Julia's later writes still show
    expect_identical(x[1], 50, info = kind)
  }
})

test_that("after a save, R's whole-vector functions read what Julia holds now", {
  saves <- list(xdr = function(v) serialize(v, NULL), native = function(v) serialize(v, NULL, xdr = FALSE),
                ascii = function(v) serialize(v, NULL, ascii = TRUE),
                rds = function(v) saveRDS(v, tempfile()))
  readers <- list(c = function(v) c(v), unlist = function(v) unlist(list(v)),
                  cbind = function(v) as.vector(cbind(v, deparse.level = 0)))
  # what each kind of view is over: R asks a save for its data once per
  # element, once per chunk of 8096 or once in all, by type and stream
  kinds <- list(
    Float32 = function() rt_array("Float32", 4, 1:4),
    strided = function() rt_view(rt_array("Float64", 8, 1:8), seq(1, 7, 2)),
    ComplexF32 = function() rt_array("ComplexF32", 4, 1:4),
    "strided UInt8" = function() rt_view(rt_array("UInt8", 8, 1:8), seq(1, 7, 2)),
    "Float32 of 20000" = function() rt_array("Float32", 20000, 1:20000))
  for (kind in names(kinds)) {
    for (save in names(saves)) {
      for (reader in names(readers)) {
        what <- paste(kind, save, reader)
        ref <- kinds[[kind]]()
        x <- view_of(ref)
        saved <- rt_read(ref)
        saves[[save]](x)
        expect_false(tarvex_info(x)$materialized, info = what)
        n <- length(x)
        for (i in unique(c(1, n %/% 2, n))) rt_write(ref, i, 50 + i)
        expect_identical(readers[[reader]](x), as.vector(rt_read(ref)), info = what)
        expect_false(identical(rt_read(ref), saved), info = what)
      }
    }
  }
  # a write through another view, with no tarvex call in between
  for (save in names(saves)) {
    parent <- rt_array("Float64", 8, 1:8)
    x <- view_of(rt_view(parent, seq(1, 7, 2)))
    w <- view_of(parent, writeable = TRUE)
    saves[[save]](x)
    w[1] <- 70
    expect_identical(c(x)[1], 70, info = paste("written by R", save))
  }
})

test_that("a data pointer R took from a view after a save stays readable while the view lives", {
  saves <- list(function(v) serialize(v, NULL, xdr = FALSE), function(v) serialize(v, NULL),
                function(v) saveRDS(v, tempfile()))
  for (n in c(2, 1000)) {
    for (save in saves) {
      x <- view_of(rt_array("Float32", n, seq_len(n)))
      save(x)
      # C code asks for the pointer before the length, keeps it over
      # collections (and for 2 elements takes every answer a native save
      # left); R's own reads show Julia's memory
      expect_identical(r_held_dataptr(x, 2e6 / n), as.double(seq_len(n)), info = n)
      expect_identical(x[n], n, info = n)
    }
  }
  # the copy a view kept goes when it is released
  x <- view_of(rt_array("Float32", 1e5, 1))
  serialize(x, NULL, xdr = FALSE)
  r_held_dataptr(x)
  gc()
  before <- gc()[2, "used"]
  release(x)
  gc()
  expect_lt(gc()[2, "used"] - before, -1e5 / 2)      # in Vcells of 8 bytes
})

test_that("a released view never makes a save fail, nor allocates its length", {
  good <- tempfile(fileext = ".RData")
  a <- 1:3
  b <- "kept"
  x <- view_of(rt_array("Float64", c(10, 10)), writeable = TRUE)
  attr(x, "unit") <- "m"
  y <- x
  names(y) <- paste0("n", 1:100)           # R's wrapper around the view
  save(a, b, file = good)
  release(x)
  # even where warnings are errors, the save goes through
  withr::with_options(list(warn = 2), expect_error(save(a, x, y, b, file = good), NA))
  said <- character()
  withCallingHandlers(save(a, x, y, b, file = good), warning = function(w) {
    said <<- c(said, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  expect_match(said, "a released view was saved", fixed = TRUE)   # one per released view
  env <- new.env()
  load(good, env)
  expect_identical(mget(c("a", "b"), env), list(a = 1:3, b = "kept"))
  # the views read back released, with lengths that fit their attributes
  for (v in list(env$x, env$y)) {
    expect_true(tarvex_info(v)$released)
    expect_identical(length(v), 100L)
    expect_identical(dim(v), c(10L, 10L))
    expect_identical(attr(v, "unit"), "m")
    expect_error(v[1], access_error, fixed = TRUE)
  }
  expect_identical(names(env$y)[100], "n100")
  # version-2 streams never ask the class: there the view cannot be saved
  expect_error(serialize(x, NULL, version = 2), access_error, fixed = TRUE)
  # duplicating refuses before allocating the view's length
  big <- view_of(rt_array("Float64", 1e6))
  release(big)
  gc(reset = TRUE)
  before <- gc()[2, "max used"]
  copy <- big
  expect_error(copy[1] <- 0, copy_error, fixed = TRUE)
  expect_lt(gc()[2, "max used"] - before, 1e6 / 2)
})

test_that("after a save, a converted view answers from Julia again", {
  ref <- rt_array("Float32", 3, 1:3)
  x <- view_of(ref)
  s <- serialize(x, NULL)
  rt_write(ref, 1, 100)
  expect_false(tarvex_info(x)$materialized)
  expect_identical((x + 0)[1], 100)         # R's arithmetic: not the save's copy
  expect_identical(unserialize(s)[1], 1)
})

test_that("a saved view reads back as the plain character vector, without tarvex", {
  x <- c("a", NA, "\u00e9t\u00e9", "")
  v <- tarvex(rt_strings(x))
  expect_identical(v[[1]], "a")
  for (version in 2:3) {
    expect_identical(serialize(v, NULL, version = version), serialize(x, NULL, version = version),
                     info = version)
  }
  file <- tempfile(fileext = ".rds")
  saveRDS(data.frame(s = v), file)
  got <- callr::r(function(file) {
    df <- readRDS(file)
    list(s = df$s, loaded = "tarvex" %in% loadedNamespaces())
  }, list(file))
  expect_identical(got, list(s = x, loaded = FALSE))
  expect_false(tarvex_info(v)$materialized)
  tarvex_release(v)
  expect_warning(saved <- unserialize(serialize(v, NULL)), "a released view was saved")
  expect_true(tarvex_info(saved)$released)
  expect_identical(length(saved), 4L)
})

test_that("a frame saved and read back in an R without tarvex is the plain data", {
  t <- mixed_table()
  df <- tarvex_frame(t$ref, writeable = TRUE)
  file <- withr::local_tempfile(fileext = ".rds")
  saveRDS(df, file)
  got <- callr::r(function(file) {
    x <- readRDS(file)
    list(x = x, loaded = "tarvex" %in% loadedNamespaces())
  }, list(file))
  expect_false(got$loaded)
  expect_identical(got$x, t$plain)
  expect_identical(unname(vapply(df, is_tarvex, NA)), rep(TRUE, 6))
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
      code = c(0L, -1L, 1000L, 99L, NA, .Machine$integer.max, 1:12),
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
