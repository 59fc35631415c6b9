# What the studies of sharing (bench/sharing-*.R) share: the populations
# the tests draw too (sharing_population(), in the tests' helper), one
# L'Ecuyer stream per population, and the scripts' arguments.
sharing_root <- normalizePath(file.path(dirname(sub(
  "^--file=", "", grep("^--file=", commandArgs(), value = TRUE))), ".."))
source(file.path(sharing_root, "tests", "testthat", "helper-populations.R"))

# L'Ecuyer streams, one per population, from one seed.
sharing_seeds <- function(seed, n) {
  set.seed(seed, kind = "L'Ecuyer-CMRG")
  seeds <- vector("list", n)
  s <- .Random.seed
  for (i in seq_len(n)) {
    seeds[[i]] <- s
    s <- parallel::nextRNGStream(s)
  }
  seeds
}

# The script's arguments after the package library, as whole numbers
# named as defaults names them, each defaulting to its value there.
sharing_arguments <- function(defaults) {
  given <- commandArgs(trailingOnly = TRUE)[-1L]
  values <- defaults
  for (k in seq_along(given)) values[[k]] <- as.integer(given[k])
  values
}
