# trudavex_objective(): the fit's own objective for general optimisers,
# its derivatives against extrapolated differences, fixed elements, and
# the fit built on the same function.

d <- trudavex_example
objective <- trudavex_objective(observed, time, multiplier, retention,
                                data = d)
held <- trudavex_objective(observed, time, multiplier, retention, data = d,
                           fixed = list(timeOffset = 2,
                                        retentionTable1 = 0.9))
fit <- trudavex_fit(observed, time, multiplier, retention, data = d)
x0 <- coef(fit, scale = "unbounded")
# Points at the optimum and away from it, on the unbounded scale. (Not at
# the default start: its multiplier 1 is where the largest multiplier,
# max(1, multiplierTable), has a kink.)
points <- list(optimum = x0,
               near = x0 + c(0.3, -0.2, 0.1, 0.2, -0.1, 0.4, -0.3, 0.2),
               far = x0 + c(-0.5, 0.5, -0.2, -0.3, 0.2, -0.4, 0.3, -0.1))

test_that("fn is the negative log-likelihood, Inf where the model is undefined", {
  expect_s3_class(objective, "trudavex_objective")
  expect_identical(names(objective$par), names(trudavex_params(
    1, 2, 3, 0.5, 1, 1, retentionTable = 0.5, multiplierTable = 1)))
  for (name in names(points)) {
    x <- points[[name]]
    expect_identical(objective$fn(x),
                     -trudavex_loglik(x, d$observed, d$time, d$multiplier,
                                      d$retention), info = name)
  }
  # An infinite dispersion: the model is undefined there (at equal rates
  # the fit library takes the model's limit, so they are no such point).
  undefined <- replace(x0, 6, Inf)
  expect_identical(objective$fn(undefined), Inf)
  expect_true(all(is.na(objective$gr(undefined))))
  equal <- replace(x0, 2, x0[[3]])
  expect_true(is.finite(objective$fn(equal)))
  # With elements held, fn takes the others and fills in the held ones.
  expect_identical(names(held$par),
                   setdiff(names(x0), c("log(timeOffset)",
                                        "log(-log(retentionTable1))")))
  whole <- held$full(held$par)
  expect_identical(whole[c("log(timeOffset)", "log(-log(retentionTable1))")],
                   c("log(timeOffset)" = log(2),
                     "log(-log(retentionTable1))" = log(-log(0.9))))
  expect_identical(held$fn(held$par), objective$fn(whole))
  expect_output(print(held), "6 estimated elements.*\nFixed \\(unbounded\\)")
})

test_that("gr is the exact gradient of fn and he its Hessian, with and without held elements", {
  for (obj in list(objective, held)) {
    free <- names(obj$par)
    for (name in names(points)) {
      par <- points[[name]][free]
      g <- obj$gr(par)
      expect_identical(names(g), free)
      expect_gradient(g, obj$fn, par, tolerance = 1e-6,
                      label = paste("gradient at", name))
      h <- obj$he(par)
      expect_identical(dimnames(h), list(free, free))
      expect_identical(h, t(h))
      # The fit library's exact Hessian of the whole vector, its rows and
      # columns of the estimated elements.
      whole <- -attr(TrudavexT:::series_loglik_hessian(
        obj$series, obj$full(par)), "hessian")
      at <- which(obj$free)
      expect_equal(unname(h), whole[at, at], tolerance = 1e-12,
                   info = paste("exact Hessian at", name))
      for (i in seq_along(par))
        expect_gradient(h[i, ], function(p) obj$gr(p)[i], par,
                        tolerance = 1e-7,
                        label = sprintf("Hessian row %d at %s", i, name))
    }
  }
})

test_that("a general optimiser on the objective reaches the fit's optimum, and the fit is built on it", {
  expect_identical(fit$settings$start, objective$par)
  run <- stats::nlminb(objective$par, objective$fn, objective$gr)
  expect_equal(-run$objective, fit$report$loglik, tolerance = 1e-9)
  expect_equal(unname(run$par), unname(coef(fit, scale = "unbounded")),
               tolerance = 1e-3)
  # The fit's log-likelihood is the objective's at the estimate, bit for
  # bit, and its covariance the inverse of he() there.
  at <- coef(fit, scale = "unbounded")
  expect_identical(-objective$fn(at), fit$report$loglik)
  expect_equal(solve(objective$he(at)), vcov(fit, scale = "unbounded"),
               tolerance = 1e-4)
  bfgs <- stats::optim(objective$par, objective$fn, objective$gr,
                       method = "BFGS", control = list(maxit = 500))
  expect_lt(fit$report$loglik - (-bfgs$value), 0.01)
})

test_that("the objective's arguments are checked as a fit's", {
  cases <- list(
    list(quote(trudavex_objective(observed, time, data = as.list(d))),
         "'data' must be a data frame"),
    list(quote(trudavex_objective("obs", "time", data = d)),
         "'observed' names the column 'obs'"),
    list(quote(trudavex_objective(observed, time, data = d,
                                  fixed = list(rate = 1))),
         "'fixed' names no constant of this fit: 'rate'"),
    list(quote(trudavex_objective(observed, time, data = d,
                                  fixed = stats::setNames(1, NA))),
         "'fixed' has no name at element 1"),
    list(quote(trudavex_objective(observed, time, multiplier, retention,
                                  data = d, fixed = attr(trudavex_example,
                                                         "constants"))),
         "'fixed' leaves no constant to estimate"),
    list(quote(trudavex_objective(observed, rev(time), data = d)),
         "order the observations by time"))
  for (case in cases)
    expect_error(eval(case[[1]]), case[[2]], info = deparse(case[[1]]))
})

test_that("fn, gr and he refuse a par of the wrong type or length, naming the length they take", {
  for (obj in list(objective, held)) {
    par <- obj$par
    size <- length(par)
    wrong <- list(
      "one element" = list(par[1], sprintf("'par' has 1 elements, but the objective takes %d \\(log", size)),
      "one too many" = list(c(par, 0), sprintf("'par' has %d elements, but the objective takes %d", size + 1L, size)),
      "none" = list(numeric(0), sprintf("'par' has 0 elements, but the objective takes %d", size)),
      "NULL" = list(NULL, sprintf("'par' must be a numeric vector of %d elements .*, not NULL", size)),
      "strings" = list(as.character(par), "not of class 'character'"),
      "a list" = list(as.list(par), "not of class 'list'"),
      "a factor" = list(factor(seq_len(size)), "not of class 'factor'"))
    for (name in names(wrong))
      for (f in c("fn", "gr", "he"))
        expect_error(obj[[f]](wrong[[name]][[1]]), wrong[[name]][[2]],
                     class = "trudavex_error", info = paste(f, name))
    # Whole numbers of type integer are numbers.
    whole <- round(par)
    expect_identical(obj$fn(as.integer(whole)), obj$fn(whole))
    expect_identical(obj$gr(as.integer(whole)), obj$gr(whole))
  }
})

test_that("fn, gr and he agree where par is not a point of the unbounded scale or the model is undefined", {
  for (obj in list(objective, held)) {
    free <- names(obj$par)
    size <- length(free)
    start <- x0[free]
    # Every element NA, NaN and either infinity (an infinite element is a
    # bound of its constant's range, where some limits of the model are
    # finite), and a finite point where the model is undefined.
    cases <- list("undefined dispersion" = replace(start, "log(dispersion)", 800))
    for (i in seq_len(size))
      for (value in c(NA, NaN, Inf, -Inf))
        cases[[sprintf("%s = %s", free[i], value)]] <- replace(start, i, value)
    for (name in names(cases)) {
      par <- cases[[name]]
      expect_identical(obj$fn(par), Inf, info = name)
      expect_identical(obj$gr(par), stats::setNames(rep(NA_real_, size), free),
                       info = name)
      expect_identical(obj$he(par),
                       matrix(NA_real_, size, size,
                              dimnames = list(free, free)), info = name)
    }
  }
  # Finite elements whose sum overflows are a point (fn's quick check is
  # of the sum): near these bounds of the retention fractions the model is
  # defined.
  large <- replace(x0, c("log(-log(defaultRetention))",
                         "log(-log(retentionTable1))"), 1e308)
  expect_identical(sum(large), Inf)
  expect_identical(objective$fn(large),
                   -.Call(TrudavexT:::C_seriesLoglik,
                          objective$series$native, unname(large)))
  expect_lt(objective$fn(large), Inf)
})
