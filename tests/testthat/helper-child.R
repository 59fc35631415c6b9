# Child R processes for the tests that must outlive what they run.

# Runs an R script in a child process, optionally under `ulimit -v kb`, with
# this session's libraries; returns its status and its output lines.
run_child <- function(code, limit_kb = NULL) {
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(code, script)
  rscript <- shQuote(file.path(R.home("bin"), "Rscript"))
  libs <- paste(.libPaths(), collapse = .Platform$path.sep)
  cmd <- paste0(if (!is.null(limit_kb)) sprintf("ulimit -v %d; ", limit_kb),
                "R_LIBS=", shQuote(libs), " exec ", rscript, " --vanilla ",
                shQuote(script), " 2>&1")
  out <- suppressWarnings(system2("bash", c("-c", shQuote(cmd)),
                                  stdout = TRUE))
  list(status = if (is.null(attr(out, "status"))) 0L else attr(out, "status"),
       output = out)
}
