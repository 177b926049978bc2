# Starts a real Julia in this R process as the R-Julia bridge does
# (bridge.c, bridge.jl) and drives it. Plain R, no testthat: sourced by the
# tests' runtime layer and by the fresh R processes they start.

bridge_source <- function(file) file.path(Sys.getenv("TARVEX_BRIDGE_SRC", "."), file)

# Where the julia on the PATH keeps its library and system image; asked
# once and kept in the environment for child processes.
bridge_julia <- function() {
  if (!nzchar(Sys.getenv("TARVEX_JULIA_LIB"))) {
    out <- system2("julia", c("--startup-file=no", "-e", shQuote(paste(
      "using Libdl; println(first(filter(p -> occursin(r\"/libjulia\\.so\", p), Libdl.dllist())));",
      "println(Sys.BINDIR);",
      "println(unsafe_string(Base.JLOptions().image_file)); println(VERSION)"))),
      stdout = TRUE, stderr = TRUE)
    if (length(out) < 4 || !is.null(attr(out, "status"))) {
      stop("bridge: cannot ask julia where it lives:\n", paste(out, collapse = "\n"))
    }
    Sys.setenv(TARVEX_JULIA_LIB = out[1], TARVEX_JULIA_BINDIR = out[2],
               TARVEX_JULIA_IMAGE = out[3], TARVEX_JULIA_VERSION = out[4])
  }
  list(lib = Sys.getenv("TARVEX_JULIA_LIB"), bindir = Sys.getenv("TARVEX_JULIA_BINDIR"),
       image = Sys.getenv("TARVEX_JULIA_IMAGE"), version = Sys.getenv("TARVEX_JULIA_VERSION"))
}

# Builds bridge.c with R's compiler settings into dir; an existing build is
# reused.
bridge_build <- function(dir) {
  path <- file.path(dir, "bridge.so")
  if (file.exists(path)) return(normalizePath(path))
  dir.create(dir, recursive = TRUE, showWarnings = FALSE)
  file.copy(bridge_source("bridge.c"), file.path(dir, "bridge.c"), overwrite = TRUE)
  owd <- setwd(dir)
  on.exit(setwd(owd))
  out <- system2(file.path(R.home("bin"), "R"), c("CMD", "SHLIB", "-o", "bridge.so", "bridge.c"),
                 stdout = TRUE, stderr = TRUE)
  if (!file.exists("bridge.so")) stop("building the bridge failed:\n", paste(out, collapse = "\n"))
  normalizePath("bridge.so")
}

.bridge <- new.env()

bridge_call <- function(name, ...) .Call(getNativeSymbolInfo(name, .bridge$dll), ...)

# Starts Julia in this process, once. With rcall, references are filed in
# an RCall registry in Julia, as JuliaCall files them.
bridge_start <- function(dir, rcall = TRUE) {
  if (!is.null(.bridge$dll)) return(invisible())
  j <- bridge_julia()
  .bridge$dll <- dyn.load(bridge_build(dir))
  bridge_call("bridge_start", j$lib, j$bindir, j$image)
  bridge_call("bridge_include", normalizePath(bridge_source("bridge.jl")))
  if (rcall) {
    bridge_eval("module RCall; struct ExtPtrSxp end; const jtypExtPtrs = Dict{Ptr{ExtPtrSxp},Any}(); end")
  }
  invisible()
}

# Runs Julia code in Main; returns the value's text or stops with Julia's
# reason.
bridge_eval <- function(code) {
  out <- bridge_call("bridge_run", paste(code, collapse = "\n"))
  status <- sub("\n.*", "", out)
  text <- sub("^[A-Z]*\n", "", out)
  if (status != "OK") stop("Julia: ", text, call. = FALSE)
  text
}

# A reference, of the bridge's layout, to the value of Julia code.
bridge_ref <- function(code) bridge_call("bridge_ref", paste(code, collapse = "\n"))

bridge_drop <- function(ref) invisible(bridge_call("bridge_drop", ref))

# Julia code for the object a reference holds.
bridge_deref <- function(ref) {
  sprintf("TarvexTestBridge.deref(UInt(%s))", bridge_call("bridge_address", ref))
}

bridge_values <- function(values) {
  if (!is.complex(values)) values <- as.double(values)
  sprintf("UInt(%s), %d, %s", bridge_call("bridge_data_address", values), length(values),
          if (is.complex(values)) "true" else "false")
}

bridge_array <- function(type, dims, values = 0) {
  if (!is.complex(values)) values <- as.double(values)
  dims <- sprintf("(%s)", paste0(format(as.double(dims), scientific = FALSE), ",", collapse = ""))
  if (identical(dims, "(,)")) dims <- "()"
  bridge_ref(sprintf("TarvexTestBridge.make(\"%s\", %s, %s)", type, dims, bridge_values(values)))
}

bridge_read <- function(ref) {
  box <- bridge_call("bridge_address", ref)
  d <- strsplit(bridge_eval(sprintf("TarvexTestBridge.describe(UInt(%s))", box)), " ")[[1]]
  out <- vector(d[1], as.numeric(d[2]))
  if (length(out)) {
    bridge_eval(sprintf("TarvexTestBridge.copy_to_r(UInt(%s), UInt(%s))", box,
                        bridge_call("bridge_data_address", out)))
  }
  out
}

bridge_write <- function(ref, i, value) {
  if (!is.complex(value)) value <- as.double(value)
  bridge_eval(sprintf("TarvexTestBridge.write(UInt(%s), %.0f, UInt(%s), %s)",
                      bridge_call("bridge_address", ref), as.double(i),
                      bridge_call("bridge_data_address", value),
                      if (is.complex(value)) "true" else "false"))
  invisible()
}

# x as Julia string literals.
julia_literal <- function(x) {
  x <- gsub("\\", "\\\\", enc2utf8(x), fixed = TRUE)
  sprintf('"%s"', gsub("$", "\\$", gsub('"', '\\"', x, fixed = TRUE), fixed = TRUE))
}

bridge_strings <- function(x, symbol = FALSE, times = 1) {
  items <- julia_literal(x)
  if (symbol) items <- sprintf("Symbol(%s)", items)
  items[is.na(x)] <- "missing"
  type <- if (symbol) "Symbol" else "String"
  if (anyNA(x)) type <- sprintf("Union{Missing, %s}", type)
  bridge_ref(sprintf("repeat(%s[%s], %.0f)", type, paste(items, collapse = ", "), times))
}

bridge_table <- function(cols, type = "NamedTuple") {
  names <- paste(sprintf("Symbol(%s),", julia_literal(as.character(names(cols)))), collapse = "")
  derefs <- paste(sprintf("%s,", vapply(cols, bridge_deref, "")), collapse = "")
  if (type == "NamedTuple") {
    return(bridge_ref(sprintf("NamedTuple{(%s)}((%s))", names, derefs)))
  }
  bridge_ref(sprintf("TarvexTestBridge.TestTable(Symbol[%s], Any[%s])", names, derefs))
}
