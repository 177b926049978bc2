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
