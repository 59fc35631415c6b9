# Shared by the benchmarks of many fits that start workers: the package
# from the library given, found by the workers too (through R_LIBS), and
# the simulated series (bench/simulated-series.R). Sourced with the
# directory of this file as 'here'.
.libPaths(c(lib, .libPaths()))
library(TrudavexT)
Sys.setenv(R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep))
source(file.path(here, "simulated-series.R"))
