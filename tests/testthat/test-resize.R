bind_runtime()

# Julia changing the size of the Vectors R views, as Julia code does: every
# element type tarvex views (a Vector{Union{Missing, UInt8}} is refused at
# pin), every way Julia changes a Vector's size, with the view live, after
# it was released and after it was collected. Each cell runs in a fresh R
# process, so that a view reading freed memory is a failed cell, not a
# stopped suite.

resize_types <- c("Float64", "Int32", "Float32", "Int64", "ComplexF64", "UInt8", "Bool", "Int8",
                  "Int16", "UInt16", "UInt32", "ComplexF32")
resize_types <- c(resize_types, sprintf("Union{Missing, %s}", setdiff(resize_types, "UInt8")))

# Long enough that Julia keeps the elements in a block of their own, which
# it frees when the Vector moves; with repeats (for unique!) and missing
# values.
resize_values <- function(type, n = 20000) {
  base <- c(1, 2, 2, 3, 0, 1, 5, 7)
  if (startsWith(type, "Union")) base[c(2, 5)] <- NA
  if (grepl("Complex", type)) base <- base + 1i
  rep_len(base, n)
}

shared_data <- "cannot resize array with shared data"

# What Julia 1.5 to 1.10 does to a Vector tarvex has viewed: it refuses
# every change of size but these, which leave the memory where it is
# (sizehint! to less than the length; String(v) takes the bytes and leaves
# v empty, the block still v's).
allowed_when_marked <- c("sizehint! down", "String(v)")

# Runs every operation on fresh Vectors of one element type, in each
# state, in a fresh R process; returns what R and Julia read. Each cell
# is named in progress before it runs.
resize_cells <- function(type, values, progress) {
  ops <- names(rt_vector_ops)
  if (type != "UInt8") ops <- setdiff(ops, "String(v)")
  out <- list()
  for (op in ops) for (state in c("pinned", "released", "collected")) {
    cat(op, "/", state, "\n", file = progress, append = TRUE)
    ref <- rt_array(type, length(values), values)
    julia_before <- rt_read(ref)
    x <- tarvex::tarvex(ref)
    before <- x[]
    cell <- list(op = op, state = state, before = before, julia_before = julia_before)
    if (state == "released") tarvex::tarvex_release(x)
    if (state == "collected") { rm(x); gc(); gc() }
    cell$refusal <- rt_change(ref, op)
    rt_scribble()
    cell$julia_after <- rt_read(ref)
    if (state == "pinned") {
      cell$view <- x[]
      cell$view_max <- if (is.numeric(before) && !anyNA(before)) max(x) else NA
      tarvex::tarvex_release(x)
    }
    # the explicit way back: resizing is Julia's again
    cell$allow <- rt_allow_resize(ref)
    cell$again <- rt_change(ref, op)
    cell$julia_again <- length(rt_read(ref))
    out[[length(out) + 1]] <- cell
  }
  out
}

test_that("nothing Julia does to a viewed Vector frees memory under its view", {
  for (type in resize_types) {
    progress <- tempfile()
    values <- resize_values(type)
    got <- tryCatch(in_fresh_bound_r(resize_cells, list(type, values, progress)),
                    error = function(e) e)
    if (inherits(got, "error")) {
      cells <- readLines(progress)
      fail(sprintf("%s: R died in cell %s (%s)", type, cells[length(cells)],
                   conditionMessage(got)))
      next
    }
    for (cell in got) {
      info <- paste(type, cell$op, cell$state)
      allowed <- cell$op %in% allowed_when_marked
      n <- length(values)
      # Julia refuses while the mark tarvex set at pin stays, released or not
      expect_identical(cell$refusal, if (allowed) "" else shared_data, info = info)
      if (!allowed) expect_length(cell$julia_after, n)
      if (cell$state == "pinned") {
        # a refused change leaves the view on Julia's memory, as Julia sees it
        # (filter! and unique! move elements before they are refused); what
        # Julia did leaves it on the block the pin kept
        expect_identical(cell$view, if (cell$refusal == "") cell$before else cell$julia_after,
                         info = info)
        if (!is.na(cell$view_max)) expect_identical(cell$view_max, max(cell$view), info = info)
      }
      # once no view is left, allow_resize! makes the Vector Julia's to resize
      expect_identical(cell$allow, "", info = info)
      expect_identical(cell$again, "", info = info)
      jb <- cell$julia_after
      expected <- switch(cell$op,
        "filter!" = sum(!vapply(seq_along(jb), function(i) identical(jb[i], jb[2]), NA)),
        "unique!" = length(unique(jb)),
        "String(v)" = 0,
        rt_vector_ops[[cell$op]](n))
      if (allowed && cell$op != "sizehint! down") expected <- 0   # String(v) emptied it
      expect_equal(cell$julia_again, expected, info = info)
    }
  }
})

test_that("a second view, a view of part of a Vector and a Vector over a matrix", {
  got <- in_fresh_bound_r(function() {
    out <- list()
    # a second view: growing waits for the last one
    ref <- rt_array("Union{Missing, Float64}", 20000, c(1, NA, 3))
    x <- tarvex::tarvex(ref)
    y <- tarvex::tarvex(ref)
    out$second <- c(rt_change(ref, "push!"), identical(x[], y[]))
    tarvex::tarvex_release(x)
    out$one_left <- c(rt_change(ref, "push!"), rt_allow_resize(ref))
    rt_scribble()
    out$y <- y[1:4]
    tarvex::tarvex_release(y)
    out$none_left <- c(rt_allow_resize(ref), rt_change(ref, "push!"), rt_length(ref))
    # the parent of a view of part of it
    parent <- rt_array("Float64", 20000, 1:8)
    part <- tarvex::tarvex(rt_view(parent, 2:5))
    out$parent <- c(rt_change(parent, "push!"), rt_change(parent, "resize! down"))
    rt_scribble()
    out$part <- part[]
    rm(part); gc(); gc()
    out$parent_after <- c(rt_allow_resize(parent), rt_change(parent, "push!"))
    # the Vector a transpose or a reinterpret looks into
    for (wrap in list(rt_transpose, function(r) rt_reinterpret(r, "Int64", 1, 4))) {
      parent <- rt_array("Float64", 20000, 1:8)
      w <- tarvex::tarvex(wrap(parent))
      out$wrapped <- c(out$wrapped, rt_change(parent, "append!"))
      rt_scribble()
      out$wrapped_read <- c(out$wrapped_read, identical(as.double(w[1:4]),
                                                        as.double(rt_read(wrap(parent))[1:4])))
    }
    # a Vector of strings, with missing values
    strings <- rt_strings(c("a", NA, "c"), times = 7000)
    sv <- tarvex::tarvex(strings)
    out$strings <- c(rt_change(strings, "push!"), rt_change(strings, "pushfirst!"))
    rt_scribble()
    out$strings_read <- sv[c(1:4, 21000)]
    tarvex::tarvex_release(sv)
    out$strings_after <- c(rt_allow_resize(strings), rt_change(strings, "push!"), rt_length(strings))
    if (rt_is_julia()) {
      # a Vector over a matrix's memory grows into memory of its own; the view
      # keeps the matrix's block, and writes reach only that block
      ref <- bridge_ref("begin global M = reshape(collect(1.0:20000.0), 100, 200); vec(M) end")
      w <- tarvex::tarvex(ref, writeable = TRUE)
      out$alias <- rt_change(ref, "push!")
      w[1] <- 10
      out$alias_write <- c(rt_eval("M[1]"), rt_eval(sprintf("%s[1]", bridge_deref(ref))))
      rt_eval("M = nothing")
      rt_scribble()
      out$alias_view <- c(w[c(1, 20000)], max(w))
      tarvex::tarvex_release(w)
      # allow_resize! leaves the mark of a Vector that shared its memory
      # before tarvex viewed it (it can grow, into memory of its own)
      ref <- bridge_ref("vec(zeros(4, 2))")
      tarvex::tarvex_release(tarvex::tarvex(ref))
      out$alias_allow <- c(rt_allow_resize(ref), rt_change(ref, "push!"))
    }
    out
  })
  expect_identical(got$second, c(shared_data, "TRUE"))
  expect_identical(got$one_left[1], shared_data)
  expect_match(got$one_left[2], "a tarvex view of this Vector is still live", fixed = TRUE)
  expect_identical(got$y, c(1, NA, 3, 1))
  expect_identical(got$none_left, c("", "", "20001"))
  expect_identical(got$parent, rep(shared_data, 2))
  expect_identical(got$part, c(2, 3, 4, 5))
  expect_identical(got$parent_after, c("", ""))
  expect_identical(got$wrapped, rep(shared_data, 2))
  expect_identical(got$wrapped_read, c(TRUE, TRUE))
  expect_identical(got$strings, rep(shared_data, 2))
  expect_identical(got$strings_read, c("a", NA, "c", "a", "c"))
  expect_identical(got$strings_after, c("", "", "21001"))
  if (rt_is_julia()) {
    expect_identical(got$alias, "")
    expect_identical(got$alias_write, c("10.0", "1.0"))
    expect_identical(got$alias_view, c(10, 20000, 20000))
    expect_match(got$alias_allow[1], "tarvex did not mark this Vector", fixed = TRUE)
    expect_match(got$alias_allow[1], "v = copy(v)", fixed = TRUE)
    expect_identical(got$alias_allow[2], "")
  }
})

test_that("a table that refuses a row leaves every column as it was, and takes rows once allowed", {
  got <- in_fresh_bound_r(function() {
    # pushed onto in this order: the Symbols (copied, not pinned) grow
    # first, then the viewed columns refuse
    cols <- list(k = rt_strings(c("a", "b", "c"), symbol = TRUE, times = 7000),
                 m = rt_array("Union{Missing, Float64}", 21000, c(1, NA, 3)),
                 s = rt_strings(c("a", "b", "c"), times = 7000),
                 x = rt_array("Int32", 21000, 1:3))
    t <- rt_table(cols, "TestTable")
    df <- tarvex::tarvex_frame(t)
    out <- list(refused = rt_table_push(t))
    rt_scribble()
    out$lengths <- vapply(cols, rt_length, 1)
    out$m <- df$m[c(1:3, 21000)]
    out$x <- df$x[c(1:3, 21000)]
    out$s <- list(df$k[1:3], df$s[c(1:3, 21000)])
    tarvex::tarvex_release(df)
    out$allow <- vapply(cols, rt_allow_resize, "")
    out$rows <- vapply(1:5, function(k) rt_table_push(t), "")
    out$grown <- vapply(cols, rt_length, 1)
    df <- tarvex::tarvex_frame(t)
    out$new_rows <- list(df$m[21001:21005], df$x[21001:21005], df$s[21001:21005],
                         df$k[21001:21005])
    out
  })
  expect_identical(got$refused, shared_data)
  expect_identical(got$lengths, c(k = 21000, m = 21000, s = 21000, x = 21000))
  expect_identical(got$m, c(1, NA, 3, 3))
  expect_identical(got$x, c(1L, 2L, 3L, 3L))
  expect_identical(got$s, list(c("a", "b", "c"), c("a", "b", "c", "c")))
  expect_identical(unname(got$allow), rep("", 4))
  expect_identical(got$rows, rep("", 5))
  expect_identical(got$grown, c(k = 21005, m = 21005, s = 21005, x = 21005))
  expect_identical(got$new_rows, list(rep(1, 5), rep(1L, 5), rep("a", 5), rep("a", 5)))
})

test_that("where Julia's array header is not as tarvex reads it, Vectors are refused", {
  skip_unless_julia("the module's check of Julia's array header")
  got <- in_fresh_bound_r(function() {
    version <- rt_eval("string(VERSION)")
    checked <- rt_eval("repr(TarvexSupport.header_checked())")
    rt_eval("TarvexSupport.header_result[] = \"the shared bit is elsewhere\"")
    v <- error_of(tarvex::tarvex(rt_array("Float64", 4, 1:4)))
    m <- tarvex::tarvex(rt_array("Float64", c(2, 2), 1:4))[]   # a Matrix cannot change size
    tarvex::tarvex_shutdown()
    tarvex::tarvex_setup()                                     # a bind tries the header again
    again <- tarvex::tarvex(rt_array("Float64", 4, 1:4))[]
    list(version = version, checked = checked, v = v, m = m, again = again)
  })
  expect_identical(got$checked, "nothing")
  expect_match(got$v, sprintf("on Julia %s tarvex cannot keep a Vector from moving its memory (the shared bit is elsewhere)",
                              got$version), fixed = TRUE)
  expect_match(got$v, "reshape(copy(v), :, 1)", fixed = TRUE)
  expect_identical(got$m, matrix(as.double(1:4), 2))
  expect_identical(got$again, as.double(1:4))
})

test_that("allow_resize! refuses while a view of an array over the Vector's memory lives", {
  skip_unless_julia("the stand-in makes no reshape of a Julia Vector")
  got <- in_fresh_bound_r(function() {
    ref <- bridge_ref("global V = collect(1.0:20000.0); V")
    tarvex::tarvex_release(tarvex::tarvex(ref))        # tarvex marked V
    gc()
    m <- tarvex::tarvex(bridge_ref("reshape(V, 20000, 1)"))
    out <- list(allow = rt_allow_resize(ref), push = rt_change(ref, "push!"))
    rt_scribble()
    out$m <- m[c(1, 2, 20000)]
    tarvex::tarvex_release(m)
    out$after <- c(rt_allow_resize(ref), rt_change(ref, "push!"))
    out
  })
  expect_match(got$allow, "a tarvex view of an array over this Vector's memory", fixed = TRUE)
  expect_identical(got$push, shared_data)
  expect_identical(got$m, c(1, 2, 20000))
  expect_identical(got$after, c("", ""))
})
