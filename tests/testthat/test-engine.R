# The engine module's contract (R/engine.R), on every engine this machine
# has: results in the order of the items, a function's error kept as its
# item's (not lost), ticks, pools whose data stay with the workers, and
# the checks of 'cl' and 'timeout' before any work.

# Long (workers, whole fits of many series, the vignette): run by
# tools/run-tests.R, not under R CMD check --as-cran.
skip_on_cran()

ns <- asNamespace("TrudavexT")

# Functions for the engine to run, closures of the namespace as the
# package's own are (a worker finds their environment by the package's
# name): an item's square, or an error for a negative item; a pool
# element plus its payload, with the worker's process.
square <- function(x) if (x < 0) stop("negative item ", x) else x^2
plus <- function(d, p) c(d + p, Sys.getpid())
environment(square) <- ns
environment(plus) <- ns

engines_here <- function() {
  out <- list(turn = NULL, fork = 2)
  if (.Platform$OS.type == "windows") out$fork <- NULL
  out
}

test_that("every engine gives each item its own result, in order, errors kept apart, once to done()", {
  {
    items <- as.list(c(3, -1, 5, 2, -4, 7))
    expected <- lapply(unlist(items), function(x)
      if (x < 0) list(ok = FALSE, error = paste("negative item", x), lost = FALSE)
      else list(ok = TRUE, value = x^2))
    cl <- psock_cluster(2)
    on.exit(parallel::stopCluster(cl))
    engines <- c(engines_here(), list(psock = cl))
    for (name in names(engines)) {
      engine <- ns$fit_engine(engines[[name]])
      ticks <- 0L
      given <- vector("list", length(items))
      calls <- integer(length(items))
      out <- ns$engine_run(engine, square, items,
                           tick = function(k) ticks <<- ticks + k,
                           done = function(i, result) {
                             given[i] <<- list(result)
                             calls[i] <<- calls[i] + 1L
                           })
      expect_identical(out, expected, label = name)
      expect_identical(ticks, length(items), label = name)
      expect_identical(given, expected, label = name)
      expect_identical(calls, rep(1L, length(items)), label = name)
      expect_identical(ns$engine_run(engine, square, list()),
                       list(), label = name)
    }
  }
})

test_that("a pool keeps its data on the workers across rounds", {
  {
    data <- as.list(10 * (1:7))
    cl <- psock_cluster(2)
    on.exit(parallel::stopCluster(cl))
    engines <- c(engines_here(), list(psock = cl))
    for (name in names(engines)) {
      engine <- ns$fit_engine(engines[[name]])
      pool <- ns$engine_pool(engine, data, labels = sprintf("series %d", 1:7))
      for (round in 1:3) {
        out <- ns$engine_round(pool, plus, as.list(1:7 + round))
        expect_true(all(vapply(out, `[[`, TRUE, "ok")), label = name)
        values <- vapply(out, function(r) r$value[1], 1)
        expect_identical(values, 10 * (1:7) + 1:7 + round, label = name)
      }
      part <- ns$engine_round(pool, plus, as.list(1:7), at = c(6L, 2L))
      expect_identical(vapply(part, function(r) r$value[1], 1), c(66, 22),
                       label = name)
      workers <- unique(vapply(out, function(r) r$value[2], 1))
      ns$engine_close(pool)
      ns$engine_close(pool)
      if (name == "fork") {
        # The forked workers ended with the pool.
        Sys.sleep(0.2)
        expect_false(any(file.exists(sprintf("/proc/%d", workers))))
      }
    }
    # The socket workers forgot the pool's data, and were sent each
    # element at most once.
    left <- parallel::clusterCall(cl, function()
      ls(asNamespace("TrudavexT")$pool_store))
    expect_identical(unlist(left), character(0))
  }
})

test_that("a timeout stops an item in turn, naming it", {
  {
    slow <- function(x) {
      Sys.sleep(x)
      x
    }
    environment(slow) <- ns
    engine <- ns$fit_engine(NULL, timeout = 0.5)
    out <- ns$engine_run(engine, slow, list(0, 3, 0.1),
                         labels = c("series 'a'", "series 'b'", "series 'c'"))
    expect_identical(out[c(1, 3)], list(list(ok = TRUE, value = 0),
                                        list(ok = TRUE, value = 0.1)))
    expect_false(out[[2]]$ok)
    expect_true(out[[2]]$lost)
    expect_match(out[[2]]$error,
                 "^series 'b' did not answer within 0.5 s on this session")
  }
})

test_that("with retry, a lost item is run once more, and is lost only when lost again", {
  skip_on_os("windows")
  # Item 2 kills its worker the first time, item 5 every time; a file
  # marks the first time, for every process.
  dies <- function(item) {
    if (item$x == 5 || (item$x == 2 && !file.exists(item$flag))) {
      file.create(item$flag)
      tools::pskill(Sys.getpid(), tools::SIGKILL)
    }
    item$x^2
  }
  environment(dies) <- ns
  cl <- psock_cluster(3)
  on.exit(parallel::stopCluster(cl))
  for (name in c("fork", "psock")) {
    engine <- ns$fit_engine(if (name == "fork") 3 else cl)
    flag <- tempfile()
    items <- lapply(1:6, function(x) list(x = x, flag = flag))
    given <- vector("list", length(items))
    out <- ns$engine_run(engine, dies, items, labels = sprintf("item %d", 1:6),
                         done = function(i, r) given[i] <<- list(r),
                         retry = TRUE)
    expect_identical(out[-5], lapply(c(1:4, 6)^2, function(v)
      list(ok = TRUE, value = v)), label = name)
    expect_true(out[[5]]$lost, label = name)
    expect_match(out[[5]]$error,
                 "died before it finished item 5 \\(its first worker was lost too\\)$",
                 label = name)
    # done() hears of each item once, with its last result.
    expect_identical(given, out, label = name)
  }
  # Without retry the first loss is the item's.
  flag <- tempfile()
  out <- ns$engine_run(ns$fit_engine(2), dies, list(list(x = 2, flag = flag),
                                                    list(x = 3, flag = flag)))
  expect_true(out[[1]]$lost)
  expect_identical(out[[2]], list(ok = TRUE, value = 9))
})

test_that("a forked worker killed as the workers start is left out, and the others do the work", {
  skip_if_not(dir.exists("/proc/self"), "no /proc to find the workers in")
  # The newest child of this process is killed as soon as the workers
  # are forked, before they are asked who they are.
  kill_one <- quote({
    stats <- Sys.glob("/proc/[0-9]*/stat")
    mine <- vapply(stats, function(f) {
      line <- tryCatch(readLines(f, warn = FALSE), error = function(e) "")
      identical(strsplit(sub("^.*\\) ", "", line), " ")[[1]][2],
                as.character(Sys.getpid()))
    }, TRUE)
    pids <- as.integer(basename(dirname(stats[mine])))
    tools::pskill(max(pids), tools::SIGKILL)
  })
  suppressMessages(trace("fork_cluster", exit = kill_one, print = FALSE,
                         where = ns))
  on.exit(untrace("fork_cluster", where = ns))
  expect_message(out <- ns$engine_run(ns$fit_engine(3), square, as.list(1:6)),
                 "^forked worker \\d lost as the forked workers started: the work goes to the other 2",
                 class = "trudavex_lost")
  expect_identical(out, lapply((1:6)^2, function(v) list(ok = TRUE, value = v)))
})

test_that("a worker silent for control$stallNotice seconds is named once a notice", {
  engine <- ns$fit_engine(NULL, notice = 5)
  expect_message(ns$stall_notice(engine, "worker 1", "series 'a'", 6),
                 "^worker 1 has not answered for 6 s; it holds series 'a' \\(with no timeout the run waits for it",
                 class = "trudavex_stall")
  # Not again within the notice, nor for a worker silent for less.
  expect_silent(ns$stall_notice(engine, "worker 1", "series 'a'", 9))
  expect_silent(ns$stall_notice(engine, "worker 2", "series 'b'", 4.9))
  expect_message(ns$stall_notice(engine, "worker 2",
                                 sprintf("series '%s'", letters[1:6]), 5),
                 "holds series 'a', series 'b', series 'c' and 3 more \\(")
  expect_message(ns$stall_notice(ns$fit_engine(2, timeout = 100, notice = 1),
                                 "forked worker 1", character(0), 2),
                 "holds the work of an earlier run \\(it is given up after 100 s\\)")
  expect_silent(ns$stall_notice(ns$fit_engine(NULL, notice = Inf), "worker 1",
                                "series 'a'", 1e6))
  # Methods on a fit (profiles, intervals, tests) take its setting.
  m <- suppressWarnings(trudavex_fit_many(trudavex_example, "retention",
                                          observed, time,
                                          control = list(stallNotice = 7)))
  expect_identical(ns$object_engine(m, 2)$notice, 7)
  expect_identical(ns$object_engine(m$fits[[1]], 2)$notice, 7)
})

test_that("'cl' and 'timeout' are checked before any work", {
  cases <- list(
    list(cl = "threads", timeout = Inf, error = "'cl' must be NULL, a number"),
    list(cl = 2.5, timeout = Inf, error = "'cl' must be NULL, a number"),
    list(cl = NULL, timeout = 0, error = "'timeout' must be a positive number"),
    list(cl = NULL, timeout = NA, error = "'timeout' must be a positive number"),
    list(cl = NULL, timeout = c(1, 2), error = "'timeout' must be a positive number"),
    list(cl = NULL, timeout = "10", error = "'timeout' must be a positive number"))
  for (case in cases)
    expect_error(trudavex_fit_many(trudavex_example, "retention", observed,
                                   time, cl = case$cl, timeout = case$timeout),
                 case$error, label = deparse(case[1:2]))
  for (notice in list(0, -1, NA, c(1, 2), "60"))
    expect_error(trudavex_fit_many(trudavex_example, "retention", observed,
                                   time, cl = 2,
                                   control = list(stallNotice = notice)),
                 "'control\\$stallNotice' must be a single positive number of seconds \\(Inf for no notice\\)",
                 label = deparse(notice))
  if (requireNamespace("mirai", quietly = TRUE) && !mirai::daemons_set())
    expect_error(ns$fit_engine("mirai"), "none are set: set them first")
  expect_identical(ns$fit_engine(4, timeout = 10)[c("kind", "timeout")],
                   list(kind = "fork", timeout = 10))
})

test_that("a socket worker whose connection was lost leaves stopCluster() working", {
  cl <- psock_cluster(2)
  pids <- unlist(parallel::clusterCall(cl, Sys.getpid))
  tools::pskill(pids[2], tools::SIGKILL)
  Sys.sleep(0.3)
  set.seed(1)
  d <- trudavex_example[c(1:100, 1:100, 1:100), ]
  d$id <- rep(1:3, each = 100)
  m <- suppressWarnings(trudavex_fit_many(d, "id", observed, time, cl = cl))
  # The dead worker is found out when it is asked for the package; the
  # series are fitted by the other.
  expect_true(all(is.na(m$errors)))
  expect_silent(parallel::stopCluster(cl))
})

test_that("a plan(cluster) of socket workers is run by the engine itself where future could hang", {
  skip_if_not_installed("future")
  skip_if_not_installed("parallelly")
  cl <- psock_cluster(1)
  on.exit(parallel::stopCluster(cl))
  # parallelly's workers future starts again when they die, waiting for
  # them with no deadline of the package's: left to future only with no
  # timeout.
  rich <- parallelly::makeClusterPSOCK(1, verbose = FALSE)
  on.exit(parallel::stopCluster(rich), add = TRUE)
  on.exit(future::plan(future::sequential), add = TRUE)
  connections <- function(workers) lapply(workers, `[[`, "con")
  cases <- list(list(workers = cl, timeout = Inf, kind = "cluster"),
                list(workers = cl, timeout = 5, kind = "cluster"),
                list(workers = rich, timeout = Inf, kind = "future"),
                list(workers = rich, timeout = 5, kind = "cluster"))
  for (case in cases) {
    future::plan(future::cluster, workers = case$workers)
    engine <- ns$fit_engine("future", timeout = case$timeout)
    label <- paste(class(case$workers)[1], case$timeout)
    expect_identical(engine$kind, case$kind, label = label)
    if (case$kind == "cluster")
      expect_identical(connections(engine$cluster),
                       connections(case$workers), label = label)
  }
  # Multisession workers are parallelly's: run by the engine with a
  # timeout, but for a worker busy with a future of the user's.
  future::plan(future::multisession, workers = 2)
  workers <- future::plan("backend")$workers
  expect_identical(ns$fit_engine("future")$kind, "future")
  engine <- ns$fit_engine("future", timeout = 5)
  expect_identical(engine$kind, "cluster")
  expect_identical(connections(engine$cluster), connections(workers))
  busy <- future::future(Sys.sleep(3))
  engine <- ns$fit_engine("future", timeout = 5)
  expect_length(engine$cluster, 1L)
  expect_false(any(vapply(connections(workers), identical, TRUE,
                          connections(engine$cluster)[[1]])[busy[["node"]]]))
  future::value(busy)
  future::plan(future::sequential)
  expect_identical(ns$fit_engine("future", timeout = 5)$kind, "future")
})

test_that("a multisession plan gives the same results with and without a timeout, and every worker after an interrupted run", {
  skip_if_not_installed("future")
  skip_if_not_installed("parallelly")
  old <- Sys.getenv("R_LIBS", unset = NA)
  Sys.setenv(R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep))
  future::plan(future::multisession, workers = 2)
  on.exit({
    future::plan(future::sequential)
    if (is.na(old)) Sys.unsetenv("R_LIBS") else Sys.setenv(R_LIBS = old)
  })
  items <- as.list(c(1:150, -1, 151:200))
  expected <- ns$engine_run(ns$fit_engine(NULL), ns$timeout_arg, items)
  for (timeout in c(Inf, 30)) {
    engine <- ns$fit_engine("future", timeout = timeout)
    out <- ns$engine_run(engine, ns$timeout_arg, items)
    expect_identical(out, expected, label = paste("timeout", timeout))
  }
  # An interrupt, as an error from the tick callback, leaves the futures
  # it did not wait for; the next run asks after them and has both
  # workers. (A function of the namespace, chunk_task(), carries the
  # item's own function to the worker.)
  nap <- function(x) {
    Sys.sleep(0.2)
    Sys.getpid()
  }
  environment(nap) <- ns
  naps <- lapply(1:12, function(i) list(fun = nap, items = list(i), at = i))
  engine <- ns$fit_engine("future")
  expect_error(ns$engine_run(engine, ns$chunk_task, naps,
                             tick = function(k) stop("interrupted")),
               "interrupted")
  expect_gt(length(ns$future_left$all), 0L)
  out <- ns$engine_run(engine, ns$chunk_task, naps)
  expect_true(all(vapply(out, `[[`, TRUE, "ok")))
  expect_length(unique(vapply(out, function(r) r$value$results[[1]]$value,
                              1L)), 2L)
  expect_identical(as.integer(future::nbrOfFreeWorkers()), 2L)
  expect_length(ns$future_left$all, 0L)
})

test_that("a future out longer than engine$notice is named in a message", {
  skip_if_not_installed("future")
  skip_if_not(exists("stall_notice", ns), "stall_notice() is not here")
  # (A plan of one multisession worker runs its futures in this process.)
  future::plan(future::multisession, workers = 2)
  on.exit(future::plan(future::sequential))
  nap <- function(x) {
    Sys.sleep(x)
    x
  }
  environment(nap) <- ns
  engine <- ns$fit_engine("future")
  engine$notice <- 0.5
  expect_message(out <- ns$engine_run(engine, ns$chunk_task,
                                      list(list(fun = nap, items = list(2),
                                                at = 1)),
                                      labels = "series 'slow'"),
                 "series 'slow'")
  expect_identical(out[[1]]$value$results, list(list(ok = TRUE, value = 2)))
})

test_that("mirai daemons give each item its own result when a task carries several", {
  skip_if_not_installed("mirai", "2.7.2")
  skip_if(mirai::daemons_set(), "mirai daemons are set already")
  old <- Sys.getenv("R_LIBS", unset = NA)
  Sys.setenv(R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep))
  mirai::daemons(2)
  on.exit({
    mirai::daemons(0)
    if (is.na(old)) Sys.unsetenv("R_LIBS") else Sys.setenv(R_LIBS = old)
  })
  # Items that take far less than a round trip to the daemons, so that
  # tasks carry several (with no timeout); one of them fails.
  items <- as.list(c(1:150, -1, 151:200))
  expected <- ns$engine_run(ns$fit_engine(NULL), ns$timeout_arg, items)
  for (timeout in c(Inf, 30)) {
    out <- ns$engine_run(ns$fit_engine("mirai", timeout = timeout),
                         ns$timeout_arg, items)
    expect_identical(out, expected, label = paste("timeout", timeout))
  }
  expect_false(expected[[151]]$ok)
})
