bind_runtime()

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

test_that("tarvex_set writes into Julia where R's own assignment copies", {
  ref <- rt_array("Float64", c(2, 2), 1:4)
  m <- tarvex(ref, writeable = TRUE)
  shares <- list(
    print = function() capture.output(print(m)), head = function() head(m),
    tail = function() tail(m), data_frame = function() data.frame(m),
    list = function() { l <- list(m); rm(l) }, alias = function() assign("alias", m, globalenv())
  )
  on.exit(rm("alias", envir = globalenv()))
  for (share in names(shares)) {
    shares[[share]]()
    k <- match(share, names(shares))
    expect_identical(tarvex_set(m, 1, k), m, info = share)
    expect_identical(rt_read(ref)[1], as.double(k), info = share)
    expect_true(is_tarvex(m), info = share)
  }
  # R copies m on `[<-` now, and says so; tarvex_set still reaches Julia
  expect_warning(m[2] <- 20, class = "tarvex_copied")
  expect_identical(rt_read(ref)[2], 2)
  expect_false(is_tarvex(m))
})

test_that("tarvex_set takes positions as `[<-` does, and coerces the values", {
  named <- c(a = 1, b = 2, c = 3, d = 4, e = 5, f = 6)
  cases <- list(
    list(i = 2, value = 9), list(i = c(1, 3.7), value = c(-1, -2)),
    list(i = -c(1, 2), value = 0), list(i = c(TRUE, FALSE), value = c(7, 8, 9)),
    list(i = c("e", "a"), value = 10), list(i = integer(), value = 1),
    list(i = c(0, 6), value = 11), list(i = 1:6, value = "12"),
    list(i = 2, value = TRUE),
    # NA positions, of every kind, are skipped when there is one value
    list(i = c(1, NA), value = 0), list(i = NA_real_, value = 9), list(i = NA, value = 9),
    list(i = c(TRUE, NA, FALSE), value = 7), list(i = c(2L, NA), value = 5),
    list(i = logical(), value = c(1, 2)), list(i = logical(), value = numeric()),
    list(i = c(0, 0.5), value = numeric())
  )
  for (type in c("Float64", "Int32")) {
    plain <- named
    if (type == "Int32") storage.mode(plain) <- "integer"
    for (case in cases) {
      info <- paste(type, deparse(case$i), deparse(case$value))
      ref <- rt_array(type, 6, plain)
      x <- tarvex(ref, writeable = TRUE, names = names(named))
      expected <- plain
      expected[case$i] <- if (type == "Int32") as.integer(case$value) else as.double(case$value)
      tarvex_set(x, case$i, case$value)
      expect_identical(rt_read(ref), unname(expected), info = info)
    }
  }
  # coercion warns as as.integer() does, recycling as `[<-` does
  iref <- rt_array("Int32", 3, 1:3)
  ix <- tarvex(iref, writeable = TRUE)
  expect_warning(tarvex_set(ix, 1, "a"), "NAs introduced by coercion")
  expect_warning(tarvex_set(ix, 1:3, 1:2), "not a multiple of replacement length")
  expect_identical(rt_read(iref), c(1L, 2L, 1L))
  # array indices, by number and by dimnames
  ref <- rt_array("Float64", c(2, 3), 1:6)
  m <- tarvex(ref, writeable = TRUE, dimnames = list(c("r1", "r2"), c("a", "b", "c")))
  tarvex_set(m, cbind(c(2, 1), c(3, 1)), c(60, 10))
  tarvex_set(m, cbind("r1", "b"), 30)
  expect_identical(rt_read(ref), c(10, 2, 30, 4, 5, 60))
  # a row with NA is skipped with one value, as `[<-` skips it
  tarvex_set(m, cbind(c(NA, 2), c(1, 2)), 40)
  expect_identical(rt_read(ref), c(10, 2, 30, 40, 5, 60))
  expect_error(tarvex_set(m, cbind(c(NA, 2), c(1, 2)), c(1, 2)),
               "tarvex: NA positions can only be written with a single value", fixed = TRUE)
  expect_error(tarvex_set(m, cbind("r3", "b"), 0), "names rows or columns the array does not have",
               fixed = TRUE)
  expect_identical(rt_read(ref), c(10, 2, 30, 40, 5, 60))
})

test_that("index matrices are read row by row as `[<-` reads them", {
  plain <- matrix(as.double(1:6), 2, 3, dimnames = list(c("r1", "r2"), c("a", "b", "c")))
  cases <- list(
    list(i = cbind(3, NA), value = 1), list(i = cbind(-1, NA), value = 1),
    list(i = cbind(NA, 3), value = 1), list(i = cbind(c(NA, 1), c(0, 1)), value = c(5, 6)),
    list(i = cbind(c(0, 2), c(NA, 3)), value = c(5, 6)), list(i = cbind(c(1, 2), c(0, 5)), value = 1),
    list(i = cbind(c(2, NA), c(3, 1)), value = 9), list(i = cbind(c(2, NA), c(3, 1)), value = c(8, 9)),
    list(i = cbind(NA_character_, "b"), value = 1), list(i = cbind("r2", "c"), value = 7)
  )
  for (case in cases) {
    info <- deparse(case$i)
    ref <- rt_array("Float64", c(2, 3), 1:6)
    m <- tarvex(ref, writeable = TRUE, dimnames = dimnames(plain))
    # (a value left over warns on both sides)
    expected <- tryCatch(suppressWarnings({ e <- plain; e[case$i] <- case$value; e }),
                         error = function(e) "error")
    got <- tryCatch(suppressWarnings({ tarvex_set(m, case$i, case$value); rt_read(ref) }),
                    error = function(e) "error")
    expect_identical(got, if (identical(expected, "error")) "error" else as.vector(unname(expected)),
                     info = info)
  }
})

test_that("values and positions that are converted views are read, and stay views", {
  ref <- rt_array("Float64", 4, 1:4)
  w <- tarvex(ref, writeable = TRUE)
  values <- rt_array("Float32", 4, c(10, 20, 30, 40))
  at <- rt_array("Int64", 2, c(4, 1))
  y <- tarvex(values)
  p <- tarvex(at)
  tarvex_set(w, 1:4, y)
  expect_identical(rt_read(ref), c(10, 20, 30, 40))
  tarvex_set(w, p, c(-1, -2))
  expect_identical(rt_read(ref), c(-2, 20, 30, -1))
  expect_identical(c(tarvex_info(y)$materialized, tarvex_info(p)$materialized), c(FALSE, FALSE))
  rt_write(values, 1, 99)                  # still views: Julia's writes show
  rt_write(at, 1, 3)
  expect_identical(c(y[1], p[1]), c(99, 3))
})

test_that("positions that are a view of the same memory are read before the first write", {
  ref <- rt_array("Float64", 4, c(4, 3, 2, 1))
  w <- tarvex(ref, writeable = TRUE)
  tarvex_set(w, w, c(10, 20, 30, 40))          # the positions are w's own values
  expect_identical(rt_read(ref), c(40, 30, 20, 10))
})

test_that("tarvex_set refuses what would not reach Julia, and changes nothing then", {
  ref <- rt_array("Float64", 3, 1:3)
  x <- tarvex(ref, writeable = TRUE, names = c("a", "b", "c"))
  refusals <- list(
    list(x = x, i = 4, msg = "tarvex: position 4 lies outside the view (length 3)"),
    list(x = x, i = 1e300, msg = "tarvex: position 1e+300 lies outside the view (length 3)"),
    list(x = x, i = c(1, NA), value = c(0, 0),
         msg = "tarvex: NA positions can only be written with a single value"),
    list(x = x, i = c(TRUE, NA, TRUE), value = c(0, 0),
         msg = "tarvex: NA positions can only be written with a single value"),
    list(x = x, i = "z", msg = "tarvex: the view has no element named \"z\""),
    list(x = x, i = c(TRUE, FALSE, TRUE, TRUE), msg = "the logical index is longer than the view"),
    list(x = x, i = c(-1, 2), msg = paste("tarvex:", error_of(seq_len(3)[c(-1, 2)]))),
    list(x = x, i = 1, value = numeric(), msg = "tarvex: replacement has length zero"),
    list(x = x, i = list(1), msg = "tarvex: 'i' must be positions"),
    list(x = tarvex(ref), i = 1, msg = "tarvex: cannot write into a read-only view"),
    list(x = tarvex(rt_array("Float32", 3)), i = 1,
         msg = "no view of this array can be writeable"),
    list(x = tarvex(rt_array("Int64", 3)), i = 1,
         msg = paste("tarvex: cannot write into a read-only view whose Int64 elements R reads as",
                     'doubles; a view made with tarvex(x, writeable = TRUE, int64 = "integer64")',
                     "writes them in place.")),
    list(x = c(1, 2, 3), i = 1, msg = "not a tarvex object")
  )
  for (case in refusals) {
    value <- if (is.null(case$value)) 0 else case$value
    expect_error(tarvex_set(case$x, case$i, value), case$msg, fixed = TRUE, info = case$msg)
    expect_identical(rt_read(ref), c(1, 2, 3), info = case$msg)
  }
  released <- tarvex(ref, writeable = TRUE)
  tarvex_release(released)
  expect_error(tarvex_set(released, 1, 0), access_error, fixed = TRUE)
})

test_that("tarvex_set refuses to write in a forked child", {
  skip_on_os("windows")
  ref <- rt_array("Float64", 3, 1:3)
  x <- tarvex(ref, writeable = TRUE)
  child <- parallel::mcparallel(list(error = error_of(tarvex_set(x, 1, 0))))
  got <- parallel::mccollect(child)[[1]]
  expect_match(got$error, "tarvex: cannot write into a view in a forked child", fixed = TRUE)
  expect_identical(rt_read(ref), c(1, 2, 3))
})

test_that("attribute changes on long views keep them views", {
  n <- 100                                  # R wraps vectors of 64 elements or more
  ref <- rt_array("Float64", n, seq_len(n))
  changes <- list(
    names = function(v) { names(v) <- paste0("e", seq_len(n)); v },
    dim = function(v) { dim(v) <- c(10, 10); v },
    class = function(v) { class(v) <- "measure"; v },
    attr = function(v) { attr(v, "unit") <- "m"; v },
    structure = function(v) structure(v, note = "x")
  )
  for (change in names(changes)) {
    x <- tarvex(ref, writeable = TRUE)
    y <- x                                    # shared: R must not change x itself
    w <- changes[[change]](y)
    expect_true(is_tarvex(w), info = change)
    expect_identical(tarvex_info(w)$length, n, info = change)
    tarvex_set(w, 1, -1)
    expect_identical(rt_read(ref)[1], -1, info = change)
    expect_identical(as.vector(unclass(w))[1:2], c(-1, 2), info = change)
    base <- settled_bytes()
    tarvex_release(w)
    expect_true(tarvex_info(x)$released, info = change)
    expect_equal(pressure()$pinned_bytes, base - 8 * n, info = change)
    expect_error(w[2], access_error, fixed = TRUE, info = change)
  }
  ro <- structure(tarvex(ref), unit = "m")  # a read-only view, wrapped
  expect_true(is_tarvex(ro))
  expect_false(tarvex_info(ro)$writeable)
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

test_that("tarvex_set reads its values before it writes, as `[<-` does", {
  ref <- rt_array("Float64", 4, 1:4)
  x <- view_of(ref, writeable = TRUE)
  y <- view_of(ref, writeable = TRUE)
  tarvex_set(x, 4:1, x)
  expect_identical(rt_read(ref), c(4, 3, 2, 1))
  expect_warning(tarvex_set(x, 2:4, y), "not a multiple of replacement length")
  expect_identical(rt_read(ref), c(4, 4, 3, 2))
})

test_that("a report held back from a finalizer never stops the call that gives it", {
  skip_unless_standin()
  on.exit(standin_clear_faults())
  x <- view_of(rt_array("Float64", 3), writeable = TRUE)
  standin_fault("unpin_throws")
  view_of(rt_array("Float64", 3))
  gc()
  standin_clear_faults()
  withr::with_options(list(warn = 2), expect_error(release(x), NA))
  expect_true(tarvex_info(x)$released)
  bind_runtime()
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
