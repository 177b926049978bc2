bind_runtime()

shared_bytes <- function() tarvex_gc_pressure()$shared_bytes

# Shared bytes once R's handles nobody reaches, and the arrays Julia no
# longer reaches, have been collected.
settled_shared <- function() {
  gc()
  rt_gc()
  shared_bytes()
}

test_that("Julia sees R's values for every type and shape, and its writes show in R", {
  cases <- list(
    double = list(x = c(1.5, NA, -3), type = "Float64", dims = "3"),
    integer = list(x = matrix(1:6, 2), type = "Int32", dims = "2x3"),
    logical = list(x = c(TRUE, NA, FALSE), type = "Int32", dims = "3"),
    complex = list(x = array(c(1i, 2, 3 - 1i, 4), c(1, 2, 2)), type = "ComplexF64", dims = "1x2x2"),
    raw = list(x = as.raw(c(1, 255)), type = "UInt8", dims = "2")
  )
  for (kind in names(cases)) {
    c <- cases[[kind]]
    x <- c$x
    before <- shared_bytes()
    h <- tarvex_share(x)
    julia <- rt_read(h)
    expected <- if (is.logical(x)) as.integer(x) else as.vector(x)
    expect_identical(julia, expected, info = kind)
    shares <- tarvex_shares()
    row <- shares[nrow(shares), ]
    expect_identical(c(row$type, row$dims), c(c$type, c$dims), info = kind)
    expect_equal(shared_bytes() - before, row$bytes, info = kind)
  }
  x <- c(1, 2, 3)
  h <- tarvex_share(x, name = "from_r")
  rt_write(h, 2, 20)
  expect_identical(x, c(1, 20, 3))                       # Julia's write, in R's vector
  expect_identical(tail(tarvex_shares()$name, 1), "from_r")
})

test_that("R copies before changing a shared vector; Julia's array stays as it was", {
  x <- c(1, 2, 3)
  h <- tarvex_share(x)
  x[1] <- 100
  expect_identical(rt_read(h), c(1, 2, 3))
  y <- 1:4
  h2 <- tarvex_share(y)
  y[] <- 0L
  expect_identical(rt_read(h2), 1:4)
})

test_that("R keeps a shared vector while Julia reaches it, and releases it after", {
  shared_base <- settled_shared()
  h <- tarvex_share(local(as.double(1:1000)))      # R holds the vector only through tarvex
  julia <- rt_hold(h)                          # a Julia variable
  alias <- rt_alias(h)                         # reshape(a, ...), over the same Memory
  rm(h)
  gc(); gc()                                        # R's handle is gone; Julia still reaches it
  rt_gc()
  expect_identical(rt_read(julia)[c(1, 1000)], c(1, 1000))
  rt_drop(julia)
  rt_gc()
  gc()
  expect_identical(rt_read(alias)[500], 500)   # the alias alone keeps the memory
  expect_equal(shared_bytes(), shared_base + 8000)
  rt_drop(alias)
  rt_gc()                                # Julia's finalizer records the share
  expect_equal(shared_bytes(), shared_base)         # the next tarvex call releases it
})

test_that("R's collection releases finished shares without a tarvex call", {
  got <- in_fresh_bound_r(function() {
    library(tarvex)
    keep <- tarvex_share(c(1, 2))                   # a share that stays
    h <- tarvex_share(as.double(1:1e6))             # R holds it only through tarvex
    rm(h)
    gc()                                            # R's handle unroots it in Julia
    rt_gc()                                         # Julia's finalizer sets R's word
    vcells <- function() gc()["Vcells", "used"]
    before <- vcells()                              # releases it; no tarvex call
    list(freed = before - vcells(), shared = tarvex_gc_pressure()$shared_bytes)
  })
  expect_gt(got$freed, 0.9e6)
  expect_equal(got$shared, 16)
})

test_that("a view is shared as the Julia array it views, and outlives its release", {
  ref <- rt_array("Float64", 3, c(7, 8, 9))
  x <- view_of(ref)
  h <- tarvex_share(x)
  release(x)
  expect_identical(rt_read(h), c(7, 8, 9))
  m <- sqrt(tarvex(rt_array("Float64", 2, c(4, 9)), writeable = TRUE))   # materialized
  hm <- tarvex_share(m)
  expect_identical(rt_read(hm), c(2, 3))
})

test_that("what cannot be shared is refused", {
  refusals <- list(
    list(x = list(1), msg = "tarvex: only double, integer, logical, complex and raw vectors"),
    list(x = "a", msg = "tarvex: only double"),
    list(x = NULL, msg = "tarvex: only double"),
    list(x = sum, msg = "tarvex: only double"),
    list(x = 1, name = "1abc", msg = "tarvex: 'name' must be a Julia identifier"),
    list(x = 1, name = "end", msg = "tarvex: 'name' must be a Julia identifier"),
    list(x = 1, name = c("a", "b"), msg = "tarvex: 'name' must be a Julia identifier")
  )
  for (case in refusals) {
    expect_error(tarvex_share(case$x, case$name), case$msg, fixed = TRUE, info = case$msg)
  }
  on.exit(bind_runtime())
  call_tarvex("C_tarvex_shutdown")
  expect_error(tarvex_share(1), "tarvex: the Julia runtime is not bound", fixed = TRUE)
})

test_that("empty vectors are shared as empty arrays of their shape", {
  cases <- list(numeric(), integer(), logical(), complex(), raw(), matrix(0, 0, 3))
  for (x in cases) {
    h <- tarvex_share(x)
    expect_identical(rt_read(h), if (is.logical(x)) integer() else as.vector(x), info = typeof(x))
  }
  if (rt_is_julia()) expect_identical(rt_eval(sprintf("size(%s)", bridge_deref(h))), "(0, 3)")
})

test_that("R keeps a vector Julia may still reach when Julia refuses a share half way", {
  skip_unless_standin()
  on.exit(standin_clear_faults())
  base <- settled_shared()
  standin_fault("share_throws", 2)       # after Julia set the finalizer
  expect_error(tarvex_share(as.double(1:100)), "tarvex: Julia refused the share", fixed = TRUE)
  standin_clear_faults()
  expect_equal(shared_bytes(), base + 800)        # until Julia collects its array
  expect_equal(settled_shared(), base)
  standin_fault("share_throws", 1)       # before: nothing in Julia reaches it
  expect_error(tarvex_share(as.double(1:100)), "tarvex: Julia refused the share", fixed = TRUE)
  expect_equal(shared_bytes(), base)
})

test_that("a root Julia could not drop is said once, and dropped at a later call", {
  skip_unless_standin()
  on.exit(standin_clear_faults())
  base <- settled_shared()
  h <- tarvex_share(c(1, 2, 3))
  standin_fault("unroot_throws")
  rm(h)
  withr::with_options(list(warn = 2), expect_silent(gc()))   # a finalizer never raises
  expect_warning(shared_bytes(), paste(
    "tarvex: Julia could not drop the root of a shared array that R no longer holds",
    "(stand-in failure)"), fixed = TRUE)
  rt_gc()
  expect_silent(expect_equal(shared_bytes(), base + 24))       # rooted still; said once
  standin_clear_faults()
  shared_bytes()                                            # drops the root
  rt_gc()                                                   # Julia collects the array
  expect_equal(shared_bytes(), base)
})

test_that("shares end while other Julia threads collect", {
  skip_unless_julia("needs Julia's threads")
  got <- in_fresh_r(function() {
    rt_start()
    tarvex::tarvex_setup()
    threads <- as.numeric(rt_eval("Threads.nthreads()"))
    base <- tarvex::tarvex_gc_pressure()$shared_bytes
    for (round in 1:20) {
      hs <- lapply(1:20, function(i) tarvex::tarvex_share(as.double(seq_len(100 + i))))
      rm(hs)
      gc()
      # Julia collects on another thread while R's thread waits in Julia
      rt_eval("fetch(Threads.@spawn begin GC.gc(); zeros(10^4); GC.gc(); nothing end)")
    }
    rt_eval("GC.gc(); GC.gc()")
    gc()
    list(threads = threads, left = tarvex::tarvex_gc_pressure()$shared_bytes - base)
  }, env = c(JULIA_NUM_THREADS = "2"))
  expect_equal(got$threads, 2)
  expect_equal(got$left, 0)
})

test_that("Julia's writes reach only the vector shared: never R's constants, sequences or code", {
  # R's TRUE, a literal of a function's body (interpreted and compiled),
  # a compact sequence: Julia gets a copy
  ok <- 1 > 0
  h <- tarvex_share(ok)
  rt_write(h, 1, 0)
  expect_true(isTRUE(TRUE))
  expect_true(ok)
  body_literal <- function() {
    x <- 5
    h <- tarvex_share(x)
    rt_write(h, 1, 6)
    x
  }
  for (f in list(body_literal, compiler::cmpfun(body_literal))) {
    expect_identical(c(f(), f()), c(5, 5))
  }
  x <- 1:10
  h <- tarvex_share(x)
  rt_write(h, 1, 100)
  expect_identical(c(x[1], sum(x), is.unsorted(x)), c(1L, 55L, 0L))
  expect_identical(rt_read(h)[1:2], c(100L, 2L))
  shares <- tail(tarvex_shares(), 3)
  expect_identical(shares$copy, c(TRUE, TRUE, TRUE))
  # a plain vector is R's own memory; shared again, the same memory
  y <- c(1, 2, 3)
  h1 <- tarvex_share(y)
  h2 <- tarvex_share(y)
  rt_write(h2, 3, 30)
  expect_identical(c(y[3], rt_read(h1)[3]), c(30, 30))
  expect_identical(tail(tarvex_shares()$copy, 2), c(FALSE, FALSE))
})

test_that("a materialized view shared with Julia is copied by R before R changes it", {
  m <- sqrt(tarvex(rt_array("Float64", 3, c(4, 9, 16)), writeable = TRUE))   # materialized
  h <- tarvex_share(m)
  rt_write(h, 1, 20)                       # Julia's writes show in the view
  expect_identical(m[1], 20)
  m[2] <- 0                                # R's own write goes to a copy
  expect_identical(rt_read(h), c(20, 3, 4))
  expect_identical(m[1:2], c(20, 0))
})

test_that("a view shared with a name binds the name; a name shows while Main binds it", {
  ref <- rt_array("Float64", 3, 1:3)
  x <- view_of(ref)
  h <- tarvex_share(x, name = "view_from_r")
  if (rt_is_julia()) expect_identical(rt_eval("view_from_r == [1.0, 2.0, 3.0]"), "true")
  a <- c(1, 2, 3)
  b <- c(4, 5, 6)
  tarvex_share(a, name = "r_data")
  tarvex_share(b, name = "r_data")        # the name now binds b's array only
  shares <- tarvex_shares()
  expect_identical(sum(shares$name %in% "r_data"), 1L)
  expect_identical(shares$bytes[shares$name %in% "r_data"], 24)
  if (rt_is_julia()) {
    rt_eval("r_data = 0")                 # Julia code rebinds it
    expect_false("r_data" %in% tarvex_shares()$name)
  }
})

test_that("names Julia's Main must keep are refused", {
  for (name in c("Main", "Base", "TarvexSupport", "sum", "println")) {
    expect_error(tarvex_share(c(1, 2), name = name), paste(
      "the name", name, "is taken in Julia's Main and must stay"), fixed = TRUE, info = name)
  }
})

test_that("roots Julia refuses to drop wait without overrunning anything, and are dropped later", {
  skip_unless_standin()
  on.exit(standin_clear_faults())
  base <- settled_shared()
  standin_fault("unroot_throws")
  for (round in 1:3) {
    # The first share says the failures of the round before.
    hs <- suppressWarnings(lapply(1:20, function(i) tarvex_share(as.double(1:(10 + i)))))
    rm(hs)
    suppressWarnings(gc())                  # 20 handles collected, 20 roots waiting
  }
  h <- tarvex_share(c(1, 2, 3))            # and one more held
  suppressWarnings(call_tarvex("C_tarvex_unroot", 1e6))   # an explicit one waits as well
  standin_clear_faults()
  rm(h)
  gc()                                      # R's collection drops them all
  rt_gc()
  # The last failure, in the explicit unroot, is said at the next call.
  expect_warning(bytes <- shared_bytes(), "could not drop the root", fixed = TRUE)
  expect_equal(bytes, base)
})

test_that("a shared materialized view keeps its copy for Julia after its release", {
  m <- sqrt(tarvex(rt_array("Float64", 1e4, 4), writeable = TRUE))   # materialized
  h <- tarvex_share(m)
  expect_message(tarvex_release(m), "private copy")
  junk <- lapply(1:20, function(i) rep(-1, 1e4))
  gc()
  expect_identical(range(rt_read(h)), c(2, 2))
  rt_write(h, 1, 5)                         # into the copy Julia has, nowhere else
  expect_true(all(vapply(junk, function(j) all(j == -1), TRUE)))
})

test_that("a vector with a class is refused, alone and as a column, with unclass() as the way out", {
  classed <- list(
    factor = list(x = factor(c("lo", "hi", "lo")), stored = "its codes"),
    Date = list(x = as.Date("2024-01-01") + 0:2, stored = "the numbers it stores"),
    POSIXct = list(x = as.POSIXct("2024-01-01", tz = "UTC") + 0:2, stored = "the numbers it stores"),
    difftime = list(x = as.difftime(1:3, units = "secs"), stored = "the numbers it stores")
  )
  for (what in names(classed)) {
    x <- classed[[what]]$x
    expect_error(tarvex_share(x), paste0(
      "tarvex: x is of class ", paste(class(x), collapse = "/"), "; tarvex_share() shares ",
      "vectors without a class: unclass(x) shares ", classed[[what]]$stored), fixed = TRUE,
      info = what)
    h <- tarvex_share(unclass(x))
    expect_identical(rt_read(h), as.vector(unclass(x)), info = what)
    if (what != "factor") {
      df <- data.frame(a = 1:3)
      df$when <- x
      expect_error(tarvex_share(df), paste0("column when is of class ", paste(class(x), collapse = "/"),
                                            ": tarvex shares numeric, logical, complex and raw ",
                                            "columns and copies character and factor ones; ",
                                            "df$when <- unclass(df$when) shares what it stores"),
                   fixed = TRUE, info = what)
    }
  }
  # I() is no class here; a matrix column and a list column say what to do
  expect_identical(rt_read(tarvex_share(I(c(1, 2)))), c(1, 2))
  df <- data.frame(x = 1:2)
  df$m <- matrix(1:4, 2)
  expect_error(tarvex_share(df), "column m is a matrix: tarvex shares numeric, logical, complex and raw columns and copies character and factor ones; tarvex_share(df$m) shares it on its own", fixed = TRUE)
})

test_that("a view of any class is shared as the array it views, alone and as a column", {
  skip_if_not_installed("bit64")
  ref <- rt_array("Int64", 3, c(1, 2, 3))
  x <- tarvex(ref, writeable = TRUE, int64 = "integer64")
  h <- tarvex_share(x)
  rt_write(h, 2, 20)
  expect_identical(rt_read(ref), c(1, 20, 3))
  df <- tarvex_frame(rt_table(list(n = ref)), int64 = "integer64")
  h <- tarvex_share(df)
  rt_write(rt_column(h, "n"), 3, 30)
  expect_identical(rt_read(ref), c(1, 20, 30))
  expect_error(tarvex_share(bit64::as.integer64(1:3)), "tarvex: x is of class integer64", fixed = TRUE)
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
