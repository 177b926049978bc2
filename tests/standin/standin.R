# Builds, loads and drives the stand-in Julia runtime (the C files beside
# this one; objects.h says what each holds).
# Plain R, no testthat: sourced by the tests, the fresh R processes they
# start, the demo and the benchmark.

# The Julia C API functions the stand-in exports.
standin_api <- c(
  "jl_eval_string", "jl_call1", "jl_box_uint64", "jl_unbox_int64",
  "jl_unbox_uint64", "jl_exception_occurred", "jl_string_ptr", "jl_is_initialized",
  "jl_unbox_float64"
)

# Builds the stand-in with R's compiler settings as dir/file, with the given
# soname, exporting the C API (less `omit`) under a Julia-style symbol
# version, and returns its path; with internal, under the "ijl_" names that
# libjulia-internal exports from Julia 1.8 on. An existing build is reused.
standin_build <- function(dir, file = "libjulia.so.1.11.2",
                          soname = "libjulia.so.1.11", omit = character(),
                          internal = FALSE, source = standin_source()) {
  path <- file.path(dir, file)
  if (file.exists(path)) return(normalizePath(path))
  dir.create(dir, recursive = TRUE, showWarnings = FALSE)
  file.copy(source, dir, overwrite = TRUE)
  api <- setdiff(standin_api, omit)
  renames <- if (internal) paste0(" -Wl,--defsym,i", api, "=", api, collapse = "") else ""
  if (internal) api <- paste0("i", api)
  writeLines(c("JL_LIBJULIA_1.11 {", "  global:", paste0("    ", c(api, "standin_*"), ";"),
               "  local: *;", "};"), file.path(dir, "exports.map"))
  writeLines(sprintf(
    "PKG_LIBS = -Wl,-soname,%s -Wl,--version-script,exports.map%s", soname, renames),
    file.path(dir, "Makevars"))
  owd <- setwd(dir)
  on.exit(setwd(owd))
  out <- system2(file.path(R.home("bin"), "R"),
                 c("CMD", "SHLIB", "-o", file, basename(grep("[.]c$", source, value = TRUE))),
                 stdout = TRUE, stderr = TRUE)
  if (!file.exists(file)) stop("building the stand-in failed:\n", paste(out, collapse = "\n"))
  normalizePath(file)
}

# The stand-in's C sources and headers.
standin_source <- function() {
  list.files(Sys.getenv("TARVEX_STANDIN_SRC", "."), pattern = "[.][ch]$", full.names = TRUE)
}

.standin <- new.env()

# Loads the stand-in into this process the way the bridge loads Julia: by
# its full path, with its symbols global.
standin_load <- function(path) {
  .standin$dll <- dyn.load(path, local = FALSE)
  .standin$symbols <- list()
  invisible(path)
}

standin_call <- function(name, ...) {
  if (is.null(.standin$dll)) stop("standin: the stand-in runtime is not loaded in this process")
  sym <- .standin$symbols[[name]]
  if (is.null(sym)) {
    sym <- getNativeSymbolInfo(name, .standin$dll)
    .standin$symbols[[name]] <- sym
  }
  .Call(sym, ...)
}

# A Julia array of the given element type ("Float64", "Int32", "Float32",
# "Int64", "ComplexF64", "UInt8", "Bool", "Int8", "Int16", "UInt16",
# "UInt32", "ComplexF32"; "Float16", "UInt64" and "String" are refused by
# pin) and dims, filled with values (recycled; complex for the complex
# types); returns its reference as the bridge hands it over.
standin_array <- function(type, dims, values = 0) {
  if (!is.complex(values)) values <- as.double(values)
  standin_call("standin_make_array", type, as.double(dims), values)
}
# A Julia Vector{String} (of Symbol with symbol) of x, NA as missing.
standin_strings <- function(x, symbol = FALSE) standin_call("standin_make_strings", as.character(x), symbol)
standin_string_bytes <- function(x) standin_call("standin_string_bytes", x)
standin_set_string <- function(ref, i, value) {
  invisible(standin_call("standin_set_string", ref, as.double(i), as.character(value)))
}
standin_string_at <- function(ref, i) standin_call("standin_string_at", ref, as.double(i))
standin_element_address <- function(ref) standin_call("standin_element_address", ref)
# A table of type type with the named columns: references to arrays.
standin_table <- function(cols, type = "NamedTuple") {
  standin_call("standin_make_table", as.character(names(cols)), unname(cols), type)
}
standin_table_column <- function(ref, name) standin_call("standin_table_column", ref, name)
standin_null_ref <- function() standin_call("standin_null_ref")
# A reference to a Julia value that is not an array: a number, or a string.
standin_value <- function(x) standin_call("standin_value", x)
# A wrapper of type into the memory of array ref (a view, a transpose, a
# reinterpret), its first element at byte offset of the parent's first (a
# misaligned one when offset is not a multiple of the type's size), with
# the given dims and strides (in elements, negative ones included); it
# keeps its parent alive. strided = FALSE: Julia gives it no strides. With
# the defaults, a contiguous vector: view(a, i:j), or reinterpret.
standin_view <- function(ref, type, offset, dims, strides = cumprod(c(1, dims))[seq_along(dims)],
                         strided = TRUE) {
  standin_call("standin_view", ref, type, as.double(offset), as.double(dims), as.double(strides),
               strided)
}
# The element type, its size in bytes, the dims and strides of an array.
standin_shape <- function(ref) standin_call("standin_shape", ref)
standin_type_size <- function(type) standin_call("standin_type_size", type)
# Julia code changing the size of a Vector (push!, or the named operation;
# rt_vector_ops), push! of a row onto the tests' table type, and
# TarvexSupport.allow_resize!: Julia's refusal, or "".
standin_resize <- function(ref) standin_call("standin_resize", ref)
standin_change <- function(ref, op) standin_call("standin_change", ref, op)
standin_table_push <- function(ref) standin_call("standin_table_push", ref)
standin_allow_resize <- function(ref) standin_call("standin_allow_resize", ref)
# Julia's collection, then blocks filled with a pattern over what it freed.
standin_scribble <- function() invisible(standin_call("standin_scribble"))
# Empties TarvexSupport's pin registry behind tarvex's back.
standin_forget_pins <- function() invisible(standin_call("standin_forget_pins"))
# Loads TarvexSupport again, as julia_source() of its file would.
standin_reload_module <- function() invisible(standin_call("standin_reload_module"))
# The Julia-side elements of an array, and a Julia-side write (1-based).
standin_read <- function(ref) standin_call("standin_read", ref)
standin_write <- function(ref, i, value) invisible(standin_call("standin_write", ref, i, value))
# Calls per C API and support function, unpins of unknown ids, calls from
# another process, and live pins.
standin_counts <- function() standin_call("standin_counts")
standin_reset_counts <- function() invisible(standin_call("standin_reset_counts"))
standin_fault <- function(name, value = 1) invisible(standin_call("standin_fault", name, value))
standin_clear_faults <- function() standin_fault("clear", 0)
# Appends "unpin <id>" to a file at every unpin; "" stops.
standin_log <- function(path) invisible(standin_call("standin_log", path))
standin_pin_ids <- function() standin_call("standin_pin_ids")
# The functions the module's mirror defines; those resolved by name since
# the stand-in was loaded; and its layout() answers for names, two a name,
# asked through the C API as tarvex's bind asks.
standin_functions <- function() standin_call("standin_functions")
standin_resolved <- function() standin_call("standin_resolved")
standin_layout <- function(names) standin_call("standin_layout", as.character(names))

# Julia code holding its own reference to an array (a variable); a reshape
# alias over the same Memory of a shared array; dropping a reference now;
# and Julia's collection, which runs the finalizers of shares' Memory.
standin_hold <- function(ref) standin_call("standin_hold", ref)
standin_alias <- function(ref) standin_call("standin_alias", ref)
standin_drop <- function(ref) invisible(standin_call("standin_drop", ref))
standin_julia_gc <- function() invisible(standin_call("standin_julia_gc"))
