# Sourced by the benchmark scripts: installs bench (and what the other
# benchmarks use) from CRAN into .lib/bench when it is missing.
mkdir -p .lib/bench
if ! Rscript -e 'quit(status = !requireNamespace("bench", lib.loc = ".lib/bench", quietly = TRUE))'; then
  echo "installing bench from CRAN into .lib/bench"
  Rscript -e 'if (identical(unname(getOption("repos")["CRAN"]), "@CRAN@"))
                stop("set a CRAN mirror in options(repos) first")
              install.packages("bench", lib = ".lib/bench", quiet = TRUE)
              library(bench, lib.loc = ".lib/bench")'
fi
