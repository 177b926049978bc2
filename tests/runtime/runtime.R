# The Julia runtime the tests run against, chosen by TARVEX_TEST_RUNTIME:
# "standin" (the default: tests/standin, a stand-in runtime that can count
# calls and inject faults) or "julia" (a real Julia started in this process
# as the R-Julia bridge starts it: tests/bridge). The same test code makes
# and reads Julia arrays through the rt_* functions on either.
# Plain R, no testthat: sourced by the tests and by the fresh R processes
# they start (TARVEX_TEST_SRC names the tests folder).

local({
  src <- Sys.getenv("TARVEX_TEST_SRC", ".")
  Sys.setenv(TARVEX_STANDIN_SRC = file.path(src, "standin"),
             TARVEX_BRIDGE_SRC = file.path(src, "bridge"))
  source(file.path(src, "standin", "standin.R"), local = globalenv())
  source(file.path(src, "bridge", "bridge.R"), local = globalenv())
})

# tarvex's .Call routines by name, and the message of an error (or "ok").
call_tarvex <- function(routine, ...) .Call(getFromNamespace(routine, "tarvex"), ...)
error_of <- function(expr) tryCatch({ expr; "ok" }, error = conditionMessage)

rt_name <- function() Sys.getenv("TARVEX_TEST_RUNTIME", "standin")
rt_is_julia <- function() identical(rt_name(), "julia")

# What a result line says about the runtime.
rt_label <- function() {
  if (rt_is_julia()) paste("Julia", bridge_julia()$version) else "stand-in"
}

# Where builds of the stand-in and the bridge are kept; a fresh R process
# inherits its parent's, so nothing is built twice.
rt_build_dir <- function() {
  dir <- Sys.getenv("TARVEX_TEST_BUILD")
  if (!nzchar(dir)) {
    dir <- file.path(tempdir(), "runtimes")
    Sys.setenv(TARVEX_TEST_BUILD = dir)
  }
  dir
}

# The stand-in runtime of the current Julia release, built.
standin_current <- function() standin_build(file.path(rt_build_dir(), "standin-current"))

# Starts the runtime in this process, once; binding is left to tarvex.
rt_start <- function() {
  if (rt_is_julia()) {
    bridge_start(file.path(rt_build_dir(), "bridge"))
  } else if (is.null(.standin$dll)) {
    standin_load(standin_current())
  }
  invisible()
}

# R's own access to a vector, called directly (probe.c): R's region
# access to x, list(count R got, a buffer of n + 2 elements that started as
# -7); and R's request for the data pointer of x.
probe_call <- function(name, ...) {
  if (is.null(.probe$dll)) {
    dir <- file.path(rt_build_dir(), "probe")
    path <- file.path(dir, "probe.so")
    if (!file.exists(path)) {
      dir.create(dir, recursive = TRUE, showWarnings = FALSE)
      file.copy(file.path(Sys.getenv("TARVEX_TEST_SRC", "."), "runtime", "probe.c"), dir)
      owd <- setwd(dir)
      out <- system2(file.path(R.home("bin"), "R"), c("CMD", "SHLIB", "-o", "probe.so", "probe.c"),
                     stdout = TRUE, stderr = TRUE)
      setwd(owd)
      if (!file.exists(path)) stop("building the probe failed:\n", paste(out, collapse = "\n"))
    }
    .probe$dll <- dyn.load(path)
  }
  .Call(getNativeSymbolInfo(name, .probe$dll), ...)
}
.probe <- new.env()
r_get_region <- function(x, i, n) probe_call("probe_get_region", x, i, n)
r_dataptr <- function(x) invisible(probe_call("probe_dataptr", x))
# What a pointer R handed out for x's data reads after two collections
# and `junk` vectors like x allocated after them.
r_held_dataptr <- function(x, junk = 8) probe_call("probe_hold_dataptr", x, junk)
# An external pointer to the address ref holds, that no bridge made.
r_forged_ref <- function(ref, tag = NULL) probe_call("probe_extptr", ref, tag)

# ---- Julia objects, by runtime ------------------------------------------------

# A Julia array of the named element type and dims, holding values
# (recycled; complex values for the complex types), as the bridge hands it
# to R: a reference whose box Julia keeps while R holds the reference.
rt_array <- function(type, dims, values = 0) {
  if (rt_is_julia()) bridge_array(type, dims, values) else standin_array(type, dims, values)
}

# The Julia-side elements of an array (or of a wrapper), in Julia's order:
# double for Float64, Float32, Int64 and UInt32; integer for Int32
# (typemin reads as NA), Int8, Int16 and UInt16; logical for Bool; raw for
# UInt8; complex for the complex types.
rt_read <- function(ref) if (rt_is_julia()) bridge_read(ref) else standin_read(ref)

# Julia code writing element i (linear, 1-based, Julia's order).
rt_write <- function(ref, i, value) {
  if (rt_is_julia()) bridge_write(ref, i, value) else standin_write(ref, i, value)
}

# A Julia Vector{String} of x repeated times (Vector{Symbol} with symbol);
# NA is missing, in a Vector{Union{Missing, String}}.
rt_strings <- function(x, symbol = FALSE, times = 1) {
  if (rt_is_julia()) bridge_strings(x, symbol, times) else standin_strings(rep(x, times), symbol)
}

# A Julia vector of strings made from their bytes: each element of x a raw
# vector (a String of exactly those bytes, NUL and invalid UTF-8 included),
# NA (missing: the vector is a Vector{Union{Missing, String}} then) or NULL
# (#undef, never assigned).
rt_string_bytes <- function(x) {
  if (!rt_is_julia()) return(standin_string_bytes(x))
  type <- if (any(vapply(x, function(e) identical(e, NA), NA))) "Union{Missing, String}" else "String"
  sets <- vapply(seq_along(x), function(i) {
    e <- x[[i]]
    if (is.null(e)) return("")
    value <- if (identical(e, NA)) "missing" else
      sprintf("String(UInt8[%s])", paste(sprintf("0x%02x", as.integer(e)), collapse = ", "))
    sprintf("v[%d] = %s;", i, value)
  }, "")
  bridge_ref(sprintf("let v = Vector{%s}(undef, %d); %s v end", type, length(x),
                     paste(sets, collapse = " ")))
}

# Strings "1", "2", ... "n" made in Julia, every na_every-th missing (0:
# none), as a Vector{String} or Vector{Union{Missing, String}}.
rt_numbered_strings <- function(n, na_every = 0) {
  if (!rt_is_julia()) {
    x <- as.character(seq_len(n))
    if (na_every > 0) x[seq_len(n) %% na_every == 0] <- NA
    return(standin_strings(x))
  }
  if (na_every == 0) return(bridge_ref(sprintf("string.(1:%.0f)", n)))
  bridge_ref(sprintf("Union{Missing, String}[i %% %.0f == 0 ? missing : string(i) for i in 1:%.0f]",
                     na_every, n))
}

# Julia code assigning a new String (NA: missing) to element i of a
# vector of strings, and Julia's own element i (NA for missing or #undef).
rt_set_string <- function(ref, i, value) {
  if (!rt_is_julia()) return(standin_set_string(ref, i, value))
  bridge_eval(sprintf("%s[%d] = %s; nothing", bridge_deref(ref), as.integer(i),
                      if (is.na(value)) "missing" else julia_literal(value)))
  invisible()
}
rt_string_at <- function(ref, i) {
  if (!rt_is_julia()) return(standin_string_at(ref, i))
  v <- bridge_deref(ref)
  text <- bridge_eval(sprintf("isassigned(%s, %d) && !ismissing(%s[%d]) ? \"S\" * %s[%d] : \"NA\"",
                              v, as.integer(i), v, as.integer(i), v, as.integer(i)))
  if (text == "NA") NA_character_ else sub("^S", "", text)
}

# The address of the first element of a Julia array, as a double (exact:
# addresses lie below 2^53). For R's floor in the bench.
rt_element_address <- function(ref) {
  if (!rt_is_julia()) return(standin_element_address(ref))
  as.numeric(bridge_eval(sprintf("string(UInt(pointer(%s)))", bridge_deref(ref))))
}

# A Julia table of the named columns (references to vectors): a NamedTuple,
# or with type "TestTable" an object of a type whose properties are its
# columns, as a DataFrame's are.
rt_table <- function(cols, type = c("NamedTuple", "TestTable")) {
  type <- match.arg(type)
  if (rt_is_julia()) bridge_table(cols, type) else standin_table(cols, type)
}

# The column of a table (a reference, or a handle from tarvex_share), by name.
rt_column <- function(ref, name) {
  if (!rt_is_julia()) return(standin_table_column(ref, name))
  bridge_ref(sprintf("getproperty(%s, Symbol(%s))", bridge_deref(ref), julia_literal(name)))
}

# A reference whose address is null.
rt_null_ref <- function() new("externalptr")

# Julia's own collection.
rt_gc <- function() {
  if (rt_is_julia()) bridge_eval("GC.gc(); nothing") else standin_julia_gc()
  invisible()
}

# ---- Wrappers of arrays: each as Julia writes it ---------------------------------

# The Julia index text of one index of view(): TRUE is `:`, one number
# drops the dimension, an arithmetic sequence is a range.
rt_index_text <- function(i) {
  if (isTRUE(i)) return(":")
  if (length(i) == 1) return(format(i))
  step <- i[2] - i[1]
  sprintf("%d:%d:%d", as.integer(i[1]), as.integer(step), as.integer(i[length(i)]))
}

# The layout (first element offset, dims, strides; in elements) the index
# list gives within an array of dims and strides.
rt_index_layout <- function(index, dims, strides) {
  if (length(index) == 1 && length(dims) > 1) {     # linear indexing of a contiguous array
    dims <- prod(dims)
    strides <- 1
  }
  offset <- 0
  nd <- numeric(); ns <- numeric()
  for (k in seq_along(index)) {
    i <- index[[k]]
    if (isTRUE(i)) i <- seq_len(dims[k])
    offset <- offset + (i[1] - 1) * strides[k]
    if (length(index[[k]]) == 1 && !isTRUE(index[[k]])) next
    step <- if (length(i) > 1) i[2] - i[1] else 1
    nd <- c(nd, length(i))
    ns <- c(ns, step * strides[k])
  }
  list(offset = offset, dims = nd, strides = ns)
}

# view(A, index...): a SubArray.
rt_view <- function(ref, ...) {
  index <- list(...)
  if (rt_is_julia()) {
    return(bridge_ref(sprintf("view(%s, %s)", bridge_deref(ref),
                              paste(vapply(index, rt_index_text, ""), collapse = ", "))))
  }
  shape <- standin_shape(ref)
  l <- rt_index_layout(index, shape$dims, shape$strides)
  standin_view(ref, shape$type, l$offset * shape$size, l$dims, l$strides)
}

# transpose(A), adjoint(A) (A'), PermutedDimsArray(A, perm).
rt_transpose <- function(ref) rt_permuted(ref, "transpose(%s)", 2:1)
rt_adjoint <- function(ref) rt_permuted(ref, "adjoint(%s)", 2:1, strided = "real")
rt_permutedims <- function(ref, perm) {
  rt_permuted(ref, paste0("PermutedDimsArray(%s, (", paste(perm, collapse = ", "), ",))"), perm)
}

# strided: "real" when Julia gives strides only for real element types.
rt_permuted <- function(ref, code, perm, strided = "always") {
  if (rt_is_julia()) return(bridge_ref(sprintf(code, bridge_deref(ref))))
  shape <- standin_shape(ref)
  if (length(shape$dims) == 1) perm <- 1L      # transpose of a vector: a 1 x n row
  dims <- shape$dims[perm]; strides <- shape$strides[perm]
  if (length(shape$dims) == 1 && grepl("transpose|adjoint", code)) {
    dims <- c(1, shape$dims); strides <- c(shape$dims * shape$strides, shape$strides)
  }
  standin_view(ref, shape$type, 0, dims, strides,
               strided = strided == "always" || !grepl("^Complex", shape$type))
}

# reinterpret(T, view(A, from:to)) of a vector A.
rt_reinterpret <- function(ref, type, from = 1, to = NULL) {
  if (rt_is_julia()) {
    range <- if (is.null(to)) ":" else sprintf("%d:%d", as.integer(from), as.integer(to))
    return(bridge_ref(sprintf("reinterpret(%s, view(%s, %s))", type, bridge_deref(ref), range)))
  }
  shape <- standin_shape(ref)
  if (is.null(to)) to <- shape$dims[1]
  bytes <- (to - from + 1) * shape$size
  standin_view(ref, type, (from - 1) * shape$size, bytes / standin_type_size(type), 1)
}

# A reference to a Julia value that is not an array: a number, a string.
rt_value <- function(x) {
  if (rt_is_julia()) {
    return(bridge_ref(if (is.character(x)) sprintf("\"%s\"", x) else format(x, digits = 17)))
  }
  standin_value(x)
}

# Julia code holding a reference of its own to the object of ref.
rt_hold <- function(ref) if (rt_is_julia()) bridge_ref(bridge_deref(ref)) else standin_hold(ref)

# Julia code dropping the reference now (Julia may then collect).
rt_drop <- function(ref) {
  if (rt_is_julia()) bridge_drop(ref) else standin_drop(ref)
  invisible()
}

# reshape(a, length(a), 1) of a shared array: an alias over its memory.
rt_alias <- function(ref) {
  if (!rt_is_julia()) return(standin_alias(ref))
  a <- bridge_deref(ref)
  bridge_ref(sprintf("reshape(%s, length(%s), 1)", a, a))
}

# Julia code changing the size of a Vector with f (push!, resize!, ...):
# Julia's refusal, or "" when the vector changed size.
rt_resize <- function(ref, f = "push!(v, 0)") {
  if (!rt_is_julia()) return(standin_resize(ref))
  code <- sprintf("let v = %s; try; %s; \"\"; catch e; sprint(showerror, e); end end",
                  bridge_deref(ref), f)
  bridge_eval(code)
}

# The pins TarvexSupport holds.
rt_live_pins <- function() {
  if (rt_is_julia()) as.numeric(bridge_eval("length(Main.TarvexSupportState.registry)"))
  else standin_counts()[["live_pins"]]
}

# Julia code, real runtime only.
rt_eval <- function(code) bridge_eval(code)
# A reference to the value of Julia code, real runtime only.
rt_eval_ref <- function(code) bridge_ref(code)

# What Julia code does to the size of a Vector, by the names the stand-in
# and the test bridge (bridge.jl) know them by, and the length each leaves
# a Vector of n elements with when Julia does it (NA: it depends on the
# values).
rt_vector_ops <- list(
  "push!" = function(n) n + 1, "append!" = function(n) n + 2, "prepend!" = function(n) n + 2,
  "insert!" = function(n) n + 1, "pushfirst!" = function(n) n + 1,
  "resize! up" = function(n) 2 * n, "resize! down" = function(n) 2,
  "sizehint! up" = function(n) n, "sizehint! down" = function(n) n,
  "deleteat!" = function(n) n - 1, "splice!" = function(n) n + 1, "empty!" = function(n) 0,
  "pop!" = function(n) n - 1, "popfirst!" = function(n) n - 1,
  "filter!" = function(n) NA, "unique!" = function(n) NA, "String(v)" = function(n) 0
)

# Julia code changing the size of Vector ref by the named operation
# (rt_vector_ops): Julia's refusal, or "" when Julia did it.
rt_change <- function(ref, op) {
  if (!rt_is_julia()) return(standin_change(ref, op))
  bridge_eval(sprintf("TarvexTestBridge.change(UInt(%s), %s)", bridge_call("bridge_address", ref),
                      julia_literal(op)))
}

# push!(t, row) of a copy of the first row onto a table of type
# "TestTable" (rt_table), as a DataFrame takes a row: Julia's refusal, or "".
rt_table_push <- function(ref) {
  if (!rt_is_julia()) return(standin_table_push(ref))
  bridge_eval(sprintf("TarvexTestBridge.push_row(UInt(%s))", bridge_call("bridge_address", ref)))
}

# The length of a Julia array.
rt_length <- function(ref) {
  if (!rt_is_julia()) return(prod(standin_shape(ref)$dims))
  as.numeric(bridge_eval(sprintf("length(%s)", bridge_deref(ref))))
}

# TarvexSupport.allow_resize!(v) on the Vector of ref: Julia's refusal, or
# "" when it allowed resizing again.
rt_allow_resize <- function(ref) {
  if (!rt_is_julia()) return(standin_allow_resize(ref))
  rt_change(ref, "allow_resize!")
}

# Julia collecting, then allocating arrays filled with a pattern over
# whatever memory it freed, and keeping them until the next call.
rt_scribble <- function() {
  if (!rt_is_julia()) return(standin_scribble())
  bridge_eval("TarvexTestBridge.scribble()")
  invisible()
}
