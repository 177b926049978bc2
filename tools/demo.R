# A walk through tarvex on the stand-in Julia runtime that its tests use.
# Run from the repository root: Rscript tools/demo.R
# It installs the package into a temporary library and builds the stand-in
# there; nothing outside that folder is changed.
work <- tempfile("tarvex-demo")
lib <- file.path(work, "lib")
dir.create(lib, recursive = TRUE)
cat("Installing tarvex into", lib, "...\n")
log <- system2(file.path(R.home("bin"), "R"), c("CMD", "INSTALL", "--preclean", "--clean", "--no-docs", "-l", lib, "."),
               stdout = TRUE, stderr = TRUE)
if (!is.null(attr(log, "status"))) stop(paste(log, collapse = "\n"))
.libPaths(c(lib, .libPaths()))

Sys.setenv(TARVEX_STANDIN_SRC = normalizePath("tests/standin"))
source("tests/standin/standin.R")
cat("Building the stand-in Julia runtime ...\n")
standin_load(standin_build(file.path(work, "standin")))

section <- function(title) cat("\n==", title, "\n")

section("Binding to the Julia runtime already loaded in this process")
invisible(call_tarvex("C_tarvex_init_runtime"))
cat("bound; TarvexSupport functions evaluated:",
    standin_counts()[["jl_eval_string"]], "\n")

section("Unbinding")
invisible(call_tarvex("C_tarvex_shutdown"))
cat("unbound\n")
