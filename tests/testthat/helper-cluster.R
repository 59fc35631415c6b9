# A PSOCK cluster whose workers find the libraries of this session (the
# test run installs the package into a private one).
psock_cluster <- function(workers) {
  old <- Sys.getenv("R_LIBS", unset = NA)
  on.exit(if (is.na(old)) Sys.unsetenv("R_LIBS") else Sys.setenv(R_LIBS = old))
  Sys.setenv(R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep))
  parallel::makeCluster(workers)
}
