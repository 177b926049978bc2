# Runs the test suite against the tarvex installed in the library named by
# R_LIBS and writes "passed failed skipped" to the file given as argument.
# The runtime is the one TARVEX_TEST_RUNTIME names ("standin" by default,
# or "julia"); the file gets counts only, the caller names the runtime.
out <- commandArgs(trailingOnly = TRUE)[1]

# The tests start R processes with callr (processx) and fork children with
# parallel::mcparallel in the same process. processx puts its own SIGCHLD
# handler in place of parallel's, so parallel never reaps its children, and
# at R's exit its clean-up waits 10 seconds for them and prints "Error while
# shutting down parallel: unable to terminate some child processes". With
# this variable processx passes the signal on to parallel's handler; it is
# read when processx is loaded, so it must be set before anything loads it.
Sys.setenv(PROCESSX_NOTIFY_OLD_SIGCHLD = "true")

result <- testthat::test_dir("tests/testthat", package = "tarvex",
                             load_package = "installed",
                             reporter = testthat::SummaryReporter$new(show_praise = FALSE),
                             stop_on_failure = FALSE)
df <- as.data.frame(result)
counts <- c(sum(df$passed), sum(df$failed) + sum(df$error), sum(df$skipped))
writeLines(paste(counts, collapse = " "), out)
