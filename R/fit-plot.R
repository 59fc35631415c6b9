# Four diagnostic panels of a trudavex_fit on the current device.
#
# Graphics arguments in ... go to the three panels of points; each panel's
# own title, labels and limits are defaults they override, so that
# plot(fit, main = "x") is one title, not an argument matched twice. A main
# given this way titles the page (above the panels).

plot.trudavex_fit <- function(x, level = 0.95, grid = 200L, ...) {
  level <- level_arg(level)
  grid <- check_count(grid, "grid", 2L)
  times <- x$data$times
  observed <- x$data$observed
  # Each observation has its own mean and variance (its category and the
  # schedule before it), so the band is drawn row by row. Without a
  # covariance it shows the model's own variance only, and says so.
  band <- if (is.null(x$vcov)) {
    model <- fitted_model(x)
    spread <- stats::qnorm((1 + level) / 2) * sqrt(model$variance)
    data.frame(fit = model$mean, lwr = model$mean - spread,
               upr = model$mean + spread)
  } else predict(x, interval = "prediction", level = level)
  pearson <- stats::residuals(x, type = "pearson")
  z <- stats::qnorm(0.975)

  dots <- list(...)
  title <- dots$main
  dots$main <- NULL
  panel <- function(f, defaults, ...)
    do.call(f, c(list(...), utils::modifyList(defaults, dots)))
  # Only what points() takes goes to the points of the first panel.
  point_args <- dots[intersect(names(dots),
                               c("pch", "col", "bg", "cex", "lwd"))]

  op <- graphics::par(mfrow = c(2, 2),
                      oma = if (is.null(title)) graphics::par("oma")
                            else c(0, 0, 2, 0))
  on.exit(graphics::par(op))

  panel(graphics::plot, list(type = "n", xlab = "time", ylab = "observed",
                             ylim = range(observed, band$lwr, band$upr,
                                          na.rm = TRUE),
                             main = "Observed and fitted"), times, observed)
  graphics::segments(times, band$lwr, times, band$upr, col = "grey80")
  do.call(graphics::points, c(list(times, observed), point_args))
  graphics::points(times, band$fit, pch = 20, cex = 0.5, col = "blue")
  graphics::legend("topleft", bty = "n", cex = 0.8,
                   legend = c("observed", "fitted",
                              sprintf("%s%% %s", format(100 * level),
                                      if (is.null(x$vcov))
                                        "band, model variance only (no covariance)"
                                      else "prediction band")),
                   pch = c(1, 20, NA), lty = c(NA, NA, 1),
                   col = c("black", "blue", "grey60"))

  panel(graphics::plot, list(xlab = "time", ylab = "Pearson residual",
                             main = "Pearson residuals"), times, pearson)
  graphics::abline(h = c(-z, 0, z), lty = c(2, 1, 2), col = "grey50")

  panel(stats::qqnorm, list(main = "Normal Q-Q of Pearson residuals"),
        pearson)
  stats::qqline(pearson, col = "grey50")

  fine <- seq(min(0, times[1]), max(times), length.out = grid)
  fractions <- trudavex(x$coefficients, fine, rateTerm = x$rateTerm)[
    , c("fractionFirst", "fractionSecond", "fractionThird"), drop = FALSE]
  graphics::matplot(fine, fractions, type = "l", lty = 1,
                    col = c("black", "blue", "red"), xlab = "time",
                    ylab = "fraction", main = "Compartment fractions")
  graphics::legend("right", bty = "n", cex = 0.8, lty = 1,
                   col = c("black", "blue", "red"),
                   legend = c("first", "second", "third"))
  if (!is.null(title)) graphics::title(main = title, outer = TRUE)
  invisible(x)
}

# Each free constant across the series, with its Wald interval; fits that
# fail a check are drawn open. Rates and scales on a log axis, fractions
# on a linear one.
plot.trudavex_fit_many <- function(x, parm = NULL, level = 0.95, ...) {
  level <- level_arg(level)
  tables <- series_tables(x, "natural", level)
  constants <- unique(unlist(lapply(tables, rownames)))
  if (!length(constants)) fail("no series has a fit to plot")
  if (is.null(parm)) parm <- constants
  if (!is.character(parm) || !length(parm) || anyNA(parm) ||
      length(setdiff(parm, constants)))
    fail("'parm' must name constants estimated in the fits: %s",
         quoted(constants))
  status <- series_status(x)
  n <- length(tables)
  # Panels side by side (more columns than rows), axis labels upright.
  op <- graphics::par(mfrow = rev(grDevices::n2mfrow(length(parm))),
                      mar = c(5, 5, 2, 1), las = 1)
  on.exit(graphics::par(op))
  for (constant in parm) {
    column <- function(j) vapply(tables, function(t)
      if (is.null(t) || !constant %in% rownames(t)) NA_real_
      else t[constant, j], 1)
    estimate <- column(1L)
    low <- column(3L)
    high <- column(4L)
    values <- c(estimate, low, high)
    values <- values[is.finite(values)]
    logged <- !is_fraction_name(constant) && all(values > 0)
    graphics::plot(seq_len(n), estimate, type = "n", xaxt = "n",
                   xlim = c(0.5, n + 0.5), ylim = range(values),
                   log = if (logged) "y" else "", xlab = "", ylab = "",
                   main = constant, ...)
    graphics::axis(1, at = seq_len(n), labels = names(tables), las = 2,
                   cex.axis = 0.8)
    graphics::mtext("series", side = 1, line = 3.5, las = 0, cex = 0.8)
    graphics::segments(seq_len(n), low, seq_len(n), high, col = "grey40")
    graphics::points(seq_len(n), estimate,
                     pch = ifelse(status == "trusted", 16, 1))
  }
  invisible(x)
}
