# Where R's `[<-` on a writeable view goes, as users write it: into Julia
# while nothing else refers to the view, into a copy otherwise, and the
# warning that tells the user R copied.
bind_runtime()

# The tarvex_copied warnings expr gives, muffled, and its value.
copied_warnings <- function(expr) {
  got <- list()
  value <- withCallingHandlers(expr, tarvex_copied = function(w) {
    got[[length(got) + 1L]] <<- w
    invokeRestart("muffleWarning")
  })
  list(warnings = got, value = value)
}

test_that("R's copy of a writeable view before a change is told, and the change stays in R", {
  withr::local_options(tarvex.warn_copies = NULL)           # the default
  cases <- list(
    alias = function(ref) { x <- tarvex(ref, TRUE); y <- x; y[1] <- 0; y },
    list = function(ref) { x <- tarvex(ref, TRUE); l <- list(x); rm(l); x[1] <- 0; x },
    order = function(ref) { x <- tarvex(ref, TRUE); o <- order(x); x[1] <- 0; x },
    promise = function(ref) { x <- suppressWarnings(tarvex(ref, TRUE)); x[1] <- 0; x },
    printed_frame = function(ref) {
      df <- tarvex_frame(rt_table(list(a = ref)), TRUE)
      capture.output(print(df))
      df$a[1] <- 0
      df$a
    },
    frame_method = function(ref) {
      df <- tarvex_frame(rt_table(list(a = ref)), TRUE)
      df[1, "a"] <- 0
      df$a
    }
  )
  for (case in names(cases)) {
    ref <- rt_array("Float64", 100, 1:100)
    got <- copied_warnings(cases[[case]](ref))
    expect_length(got$warnings, 1)
    w <- got$warnings[[1]]
    expect_identical(class(w), c("tarvex_copied", "warning", "condition"), info = case)
    expect_match(conditionMessage(w), "^tarvex: .*tarvex_set\\(x, i, value\\) writes into Julia",
                 info = case)
    expect_identical(got$value[1:3], c(0, 2, 3), info = case)
    expect_identical(rt_read(ref)[1:3], c(1, 2, 3), info = case)
    expect_false(is_tarvex(got$value), info = case)
  }
  # an unshared view takes the write, and nothing is said
  ref <- rt_array("Float64", 100, 1:100)
  got <- copied_warnings({ x <- tarvex(ref, TRUE); x[1] <- 0; x })
  expect_length(got$warnings, 0)
  expect_identical(rt_read(ref)[1], 0)
  # a read-only view is always copied: that is what it is for
  ref <- rt_array("Float64", 100, 1:100)
  got <- copied_warnings({ x <- tarvex(ref); y <- x; y[1] <- 0; y })
  expect_length(got$warnings, 0)
  expect_identical(got$value[1], 0)
  # and options(tarvex.warn_copies = FALSE) silences it
  withr::local_options(tarvex.warn_copies = FALSE)
  ref <- rt_array("Float64", 100, 1:100)
  got <- copied_warnings({ x <- tarvex(ref, TRUE); y <- x; y[1] <- 0; y })
  expect_length(got$warnings, 0)
  expect_identical(rt_read(ref)[1], 1)
})

test_that("R's functions that only read a writeable view never set the copy warning off", {
  withr::local_options(tarvex.warn_copies = TRUE)
  calls <- alist(sort(x), order(x), rev(x), unique(x), duplicated(x), table(x), summary(x),
                 quantile(x), median(x), range(x), cumsum(x), diff(x), pmax(x, 3), rank(x),
                 head(x), tail(x), c(x), as.vector(x), print(x), str(x))
  # Where asplit() drops its argument's dimnames (R 4.6 does), unique() and
  # duplicated() of a matrix, and table() through unique(), copy the view
  # as the next test shows, and the warning is shown.
  splits_a_copy <- any(grepl("dimnames(x) <- NULL", deparse(asplit), fixed = TRUE))
  for (dims in list(200, c(20, 10))) {
    for (k in seq_along(calls)) {
      ref <- rt_array("Float64", dims, c(3, 1, 2, 5, 4))
      x <- tarvex(ref, writeable = TRUE)
      # no value kept: it may be x itself, which would then be shared
      capture.output(got <- copied_warnings({ eval(calls[[k]]); NULL }))
      call <- deparse(calls[[k]])
      copies <- splits_a_copy && length(dims) == 2 &&
        call %in% c("unique(x)", "duplicated(x)", "table(x)")
      expect_length(got$warnings, if (copies) 1 else 0)
      # a write afterwards reaches Julia, or, where the call left x shared,
      # is told
      after <- copied_warnings(x[1] <- -1)
      expect_true(xor(rt_read(ref)[1] == -1, length(after$warnings) == 1),
                  info = call)
    }
  }
})

test_that("R's C code that asks for a writeable pointer to read a changed argument copies the view, and says so", {
  # A function that changes an attribute of its argument gets R's wrapper
  # around the shared view; C code that then asks for a writeable pointer
  # (aperm() does, to read) makes R copy the view.
  withr::local_options(tarvex.warn_copies = TRUE)
  ref <- rt_array("Float64", c(20, 10), 1:200)
  x <- tarvex(ref, writeable = TRUE)
  transposed <- function(m) { dimnames(m) <- NULL; aperm(m, c(2L, 1L)) }
  got <- copied_warnings(transposed(x))
  expect_length(got$warnings, 1)
  expect_identical(got$value, t(matrix(as.double(1:200), 20, 10)))
  expect_identical(rt_read(ref), as.double(1:200))
  expect_true(is_tarvex(x))
})

test_that("the copy warning goes through R's warning machinery, and nothing breaks", {
  withr::local_options(tarvex.warn_copies = TRUE)
  ref <- rt_array("Float64", 100, 1:100)
  x <- tarvex(ref, TRUE)
  y <- x
  # where warnings are errors, the write is stopped before R copies anything
  withr::with_options(list(warn = 2), {
    expect_error(y[1] <- 0, "tarvex: R copied a writeable view", class = "error")
  })
  expect_true(is_tarvex(y))
  expect_identical(rt_read(ref)[1], 1)
  # an exiting handler leaves the view as it was
  expect_s3_class(tryCatch(y[2] <- 0, warning = function(w) w), "tarvex_copied")
  expect_true(is_tarvex(y))
  # a handler that copies the view again is not told again
  seen <- 0
  withCallingHandlers(y[3] <- 0, tarvex_copied = function(w) {
    seen <<- seen + 1
    z <- x
    z[4] <- 0
    invokeRestart("muffleWarning")
  })
  expect_identical(seen, 1)
  expect_identical(y[3], 0)
  # the next copy is told again
  expect_warning({ w <- x; w[5] <- 0 }, class = "tarvex_copied")
  # saving and reading back copy the view without a warning
  expect_silent(s <- unserialize(serialize(x, NULL)))
  expect_identical(s, as.double(1:100))
  expect_silent(saveRDS(x, f <- tempfile()))
  unlink(f)
  # a released view that R copies raises the copy error, not the warning
  release(x)
  y <- x
  expect_error(y[6] <- 0, copy_error, fixed = TRUE)
  # a copy R makes in a finalizer during a collection is told there, harmlessly
  ref <- rt_array("Float64", 100, 1:100)
  local({
    v <- tarvex(ref, TRUE)
    e <- new.env()
    reg.finalizer(e, function(e) { w <- v; suppressWarnings(w[1] <- 0) })
  })
  expect_no_error(gc())
  expect_identical(rt_read(ref)[1], 1)
})

test_that("tarvex's inspections leave a writeable frame's columns unshared", {
  inspections <- list(
    tarvex_info = function(df) tarvex_info(df),
    column_info = function(df) tarvex_info(df$a),
    is_tarvex = function(df) is_tarvex(df),
    column_is_tarvex = function(df) is_tarvex(df$a),
    gc_pressure = function(df) tarvex_gc_pressure(),
    shares = function(df) tarvex_shares()
  )
  for (what in names(inspections)) {
    ref <- rt_array("Float64", 3, c(1, 2, 3))
    df <- tarvex_frame(rt_table(list(a = ref, b = rt_array("Float32", 3, 1:3))), TRUE)
    inspections[[what]](df)
    expect_silent(df$a[1] <- 99)
    expect_identical(rt_read(ref), c(99, 2, 3), info = what)
    expect_true(is_tarvex(df$a), info = what)
  }
  info <- tarvex_info(df)
  expect_identical(info, data.frame(column = c("a", "b"), kind = c("writeable view", "converted view"),
                                    type = c("Float64", "Float32"), released = c(FALSE, FALSE),
                                    materialized = c(FALSE, FALSE)))
  # a copied column is no view
  df$c <- c("x", "y", "z")
  expect_identical(tarvex_info(df)[3, c("kind", "type")], data.frame(kind = "copy", type = NA_character_,
                                                                     row.names = 3L))
})

test_that("df$a[i] <- v reaches Julia once: R's $<- leaves the column shared, tarvex_set() does not", {
  withr::local_options(tarvex.warn_copies = NULL)
  ref <- rt_array("Float64", 4, c(1, 2, 3, 4))
  df <- tarvex_frame(rt_table(list(a = ref)), TRUE)
  got <- copied_warnings({ df$a[1] <- 0; df$a[2] <- 0; df$a[3] <- 0; NULL })
  expect_length(got$warnings, 1)
  expect_identical(rt_read(ref), c(0, 2, 3, 4))
  expect_identical(df$a, c(0, 0, 0, 4))
  expect_identical(tarvex_info(df)$kind, "copy")
  # the same writes, each through tarvex_set()
  ref <- rt_array("Float64", 4, c(1, 2, 3, 4))
  df <- tarvex_frame(rt_table(list(a = ref)), TRUE)
  got <- copied_warnings(for (i in 1:3) tarvex_set(df$a, i, 0))
  expect_length(got$warnings, 0)
  expect_identical(rt_read(ref), c(0, 0, 0, 4))
  expect_identical(df$a[], c(0, 0, 0, 4))
  expect_identical(tarvex_info(df)$kind, "writeable view")
})

# A script that makes a writeable view, writes into it with `[<-`, and
# prints whether Julia got the write and what warnings came.
script <- c(
  "ref <- rt_array('Float64', 4, c(1, 2, 3, 4))",
  "x <- tarvex(ref, writeable = TRUE)",
  "tarvex_set(x, 2, 0)",
  "w <- character()",
  "withCallingHandlers(x[1] <- 0, tarvex_copied = function(c) w <<- class(c)[1])",
  "cat('RESULT', rt_read(ref)[1:2], length(w), '\\n')"
)

test_that("[<- writes into Julia from Rscript, into a copy under source() and knitr, and says so", {
  skip_if_not_installed("knitr")
  run <- function(how, script) {
    in_fresh_bound_r(function(how, script) {
      library(tarvex)
      file <- tempfile(fileext = if (how == "knitr") ".Rmd" else ".R")
      lines <- if (how == "knitr") c("```{r}", script, "```") else script
      writeLines(lines, file)
      out <- switch(how,
        top_level = capture.output(for (e in parse(file)) eval(e, globalenv())),
        sys_source = capture.output(sys.source(file, globalenv())),
        source = capture.output(source(file, local = globalenv())),
        knitr = readLines(knitr::knit(file, tempfile(fileext = ".md"), quiet = TRUE)))
      grep("^(## )?RESULT", out, value = TRUE)
    }, list(how, script))
  }
  # Julia's element 1 (0 when [<- reached Julia), element 2 (tarvex_set
  # always), and the number of copy warnings
  expected <- list(top_level = "0 0 0", sys_source = "0 0 0", source = "1 0 1", knitr = "1 0 1")
  for (how in names(expected)) {
    expect_match(run(how, script), paste("RESULT", expected[[how]]), fixed = TRUE, info = how)
  }
})

test_that("data.table copies view columns: its writes stay in R", {
  skip_if_not_installed("data.table")
  ref <- rt_array("Float64", 3, c(1, 2, 3))
  df <- tarvex_frame(rt_table(list(a = ref)), TRUE)
  dt <- data.table::as.data.table(df)
  data.table::set(dt, 1L, "a", 0)
  expect_identical(dt$a, c(0, 2, 3))
  expect_identical(rt_read(ref), c(1, 2, 3))
  tarvex_set(df$a, 1, 0)              # the way into Julia
  expect_identical(rt_read(ref), c(0, 2, 3))
})
