Sys.setenv(PROCESSX_NOTIFY_OLD_SIGCHLD = "true")   # before callr loads processx: see tools/run-tests.R
library(testthat)
library(tarvex)

test_check("tarvex")
