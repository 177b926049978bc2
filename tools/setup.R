# Shared by the demo and the benchmark: installs this checkout of tarvex
# into a temporary library, starts the Julia runtime TARVEX_TEST_RUNTIME
# names ("standin", the default: the stand-in runtime the tests use;
# "julia": a real Julia, as tools/julia.sh installs it) the way the bridge
# starts Julia, and binds tarvex to it.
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

Sys.setenv(TARVEX_TEST_SRC = normalizePath("tests"), TARVEX_TEST_BUILD = file.path(work, "runtimes"))
source("tests/runtime/runtime.R")
cat("Starting the Julia runtime:", rt_label(), "...\n")
rt_start()
library(tarvex)
tarvex_setup()
