library(testthat)
library(tarvex)

test_check("tarvex")
