# Shared by the demo and the benchmark: installs this checkout of tarvex
# into a temporary library, builds the stand-in Julia runtime there, loads
# it the way the bridge loads Julia, and binds tarvex to it.
# Run from the repository root.
work <- tempfile("tarvex-")
lib <- file.path(work, "lib")
dir.create(lib, recursive = TRUE)
cat("Installing tarvex into", lib, "...\n")
log <- system2(file.path(R.home("bin"), "R"),
               c("CMD", "INSTALL", "--preclean", "--clean", "--no-docs", "-l", lib, "."),
               stdout = TRUE, stderr = TRUE)
if (!is.null(attr(log, "status"))) stop(paste(log, collapse = "\n"))
.libPaths(c(lib, .libPaths()))

Sys.setenv(TARVEX_STANDIN_SRC = normalizePath("tests/standin"))
source("tests/standin/standin.R")
cat("Building the stand-in Julia runtime ...\n")
standin_load(standin_build(file.path(work, "standin")))
library(tarvex)
tarvex_setup()
