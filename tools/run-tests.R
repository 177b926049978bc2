# Runs the test suite against the tarvex installed in the library named by
# R_LIBS and writes "passed failed skipped" to the file given as argument.
out <- commandArgs(trailingOnly = TRUE)[1]
result <- testthat::test_dir("tests/testthat", package = "tarvex",
                             load_package = "installed",
                             reporter = testthat::SummaryReporter$new(show_praise = FALSE),
                             stop_on_failure = FALSE)
df <- as.data.frame(result)
counts <- c(sum(df$passed), sum(df$failed) + sum(df$error), sum(df$skipped))
writeLines(paste(counts, collapse = " "), out)
