# Time per call of both entry points against what a call cannot avoid.
#   Rscript bench/bench.R PACKAGE_LIB BENCH_LIB FLOOR_SO
args <- commandArgs(trailingOnly = TRUE)
.libPaths(c(normalizePath(args[1]), normalizePath(args[2]), .libPaths()))
library(TrudavexT)
library(bench)
dyn.load(args[3])
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))), "interleaved.R"))
floor_dll <- sub("[.][^.]*$", "", basename(args[3]))

params <- trudavex_params(timeOffset = 0.5, firstRate = 0.8,
                          secondRate = 0.05, defaultRetention = 0.6,
                          productionScale = 20, dispersion = 0.3,
                          retentionTable = c(0.9, 0.3),
                          multiplierTable = c(1.5, 0.7, 2))
params <- unname(params)
sizes <- c(10L, 1000L, 100000L, 10000000L)

rows <- list()
for (n in sizes) {
  set.seed(n)
  # Irregular increasing times over the same span whatever n, so that the
  # exponentials stay in their ordinary range (underflow takes libm's slow
  # path).
  times <- cumsum(rexp(n))
  times <- times * (200 / times[n])
  mult <- sample(0:4, n, replace = TRUE)
  ret <- sample(0:2, n, replace = TRUE)
  calls <- list(
    C_Trudavex = function()
      .Call("C_Trudavex", params, times, mult, 3L, ret, 2L, n,
            PACKAGE = "TrudavexT"),
    C_TrudavexWOt = function()
      .Call("C_TrudavexWOt", params, times, mult, 3L, ret, 2L, n,
            PACKAGE = "TrudavexT"),
    floor15 = function() .Call("bench_floor", n, 15L, PACKAGE = floor_dll),
    floor16 = function() .Call("bench_floor", n, 16L, PACKAGE = floor_dll),
    exp2 = function() .Call("bench_exponentials", params, times, n, 2L,
                            PACKAGE = floor_dll),
    exp4 = function() .Call("bench_exponentials", params, times, n, 4L,
                            PACKAGE = floor_dll))
  gc()
  rounds <- if (n >= 1e7) 3L else if (n >= 1e5) 60L else 100L
  batch <- max(1L, as.integer(2e-3 / (n * 25e-9)))
  t <- time_interleaved(calls, n, rounds)
  mem <- vapply(calls, function(f)
    as.numeric(bench::bench_memory(f())$mem_alloc), numeric(1))
  itr <- setNames(rep(rounds * batch, length(calls)), names(calls))
  for (entry in c("C_Trudavex", "C_TrudavexWOt")) {
    cols <- if (entry == "C_Trudavex") "15" else "16"
    expo <- if (entry == "C_Trudavex") "exp2" else "exp4"
    fl <- t[[paste0("floor", cols)]]
    rows[[length(rows) + 1]] <- data.frame(
      entry = entry, n = n, call_us = t[[entry]] * 1e6,
      per_obs_ns = t[[entry]] / n * 1e9, floor_us = fl * 1e6,
      exp_us = t[[expo]] * 1e6,
      ratio = t[[entry]] / (fl + t[[expo]]),
      vs_floor = t[[entry]] / fl,
      mem_call = mem[[entry]], mem_floor = mem[[paste0("floor", cols)]],
      iterations = itr[[entry]])
  }
  rm(times, mult, ret, calls)
}
res <- do.call(rbind, rows)

fmt <- function(x, d) formatC(x, format = "f", digits = d, big.mark = ",")
table <- data.frame(
  entry = res$entry, n = fmt(res$n, 0), `time/call (us)` = fmt(res$call_us, 2),
  `time/obs (ns)` = fmt(res$per_obs_ns, 2), `floor (us)` = fmt(res$floor_us, 2),
  `exp (us)` = fmt(res$exp_us, 2), `call/(floor+exp)` = fmt(res$ratio, 3),
  `call/floor` = fmt(res$vs_floor, 2),
  `R alloc call` = format(bench::as_bench_bytes(res$mem_call)),
  `R alloc floor` = format(bench::as_bench_bytes(res$mem_floor)),
  iterations = res$iterations, check.names = FALSE)
print(table, row.names = FALSE, right = TRUE)

# The kernel's standing targets: within 3 % of the kept kernel at n = 1,000
# and 100,000 (bench/compare-kernels.sh times that), and at n = 10 at most
# twice the floor. The other two ratios are printed for reference only.
cat("\nTargets:\n")
cat("  [see bench/compare-kernels.sh] within 3 % of the kept kernel at",
    "n = 1,000 and 100,000\n")
verdict <- function(ok, text) cat(sprintf("  [%s] %s\n", if (ok) "met" else "NOT met", text))
for (entry in c("C_Trudavex", "C_TrudavexWOt")) {
  r <- res[res$entry == entry, ]
  at <- function(n) r[r$n == n, ]
  verdict(at(10)$vs_floor <= 2,
          sprintf("%s: call <= 2 x floor at n = 10 (%s)", entry,
                  fmt(at(10)$vs_floor, 2)))
  verdict(all(r$mem_call == r$mem_floor),
          sprintf("%s: R allocates only the result matrix per call", entry))
  cat(sprintf(paste("  (for reference) %s: call/(floor+exp) %s at n = 1,000,",
                    "%s at 100,000; time/obs at 10,000,000 over 1,000: %s\n"),
              entry, fmt(at(1000)$ratio, 3), fmt(at(1e5)$ratio, 3),
              fmt(at(1e7)$per_obs_ns / at(1000)$per_obs_ns, 3)))
}
