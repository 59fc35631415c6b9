library(testthat)
library(TrudavexT)

test_check("TrudavexT")
