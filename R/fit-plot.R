# Plots of fits: the diagnostics of one fit, and each constant across the
# series of many or joint fits.

# Four diagnostic panels of a trudavex_fit on the current device.
#
# Graphics arguments in ... go to the three panels of points; each panel's
# own title, labels and limits are defaults they override, so that
# plot(fit, main = "x") is one title, not an argument matched twice. A main
# given this way titles the page (above the panels).
#
# The first panel draws the fitted output as a line through the model's
# output at the observations (each observation's mean depends on the
# schedule before it, so there is no curve between them to draw) and the
# observed values as points. Its axis is set by the data and the model's
# own variance; the prediction band (the model's variance with the
# uncertainty of the estimates) is drawn within it, and where the band
# reaches beyond, it is cut at the edge with a mark there, so that huge
# standard errors cannot squash the data into a line. Observations that
# make the log-likelihood unbounded are ringed in red, and a fit that
# cannot be trusted says so under the title.
plot.trudavex_fit <- function(x, level = 0.95, grid = 200L, ...) {
  level <- level_arg(level)
  grid <- check_count(grid, "grid", 2L)
  times <- x$data$times
  observed <- x$data$observed
  if (length(observed) == 1L) observed <- rep(observed, length(times))
  model <- fitted_model(single_part(x))
  spread <- stats::qnorm((1 + level) / 2)
  own <- data.frame(lwr = model$mean - spread * model_sd(model$variance),
                    upr = model$mean + spread * model_sd(model$variance))
  # Without a covariance the band is the model's own variance only, and
  # says so.
  band <- if (is.null(x$vcov)) own
          else suppressWarnings(predict(x, interval = "prediction",
                                        level = level))
  pearson <- stats::residuals(x, type = "pearson")
  z <- stats::qnorm(0.975)
  verdicts <- x$verdicts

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

  limits <- finite_range(observed, model$mean, own$lwr, own$upr)
  panel(graphics::plot, list(type = "n", xlab = "time", ylab = "observed",
                             ylim = limits, main = "Observed and fitted"),
        times, observed)
  lower <- pmax(band$lwr, limits[1])
  upper <- pmin(band$upr, limits[2])
  drawn <- is.finite(lower) & is.finite(upper)
  if (any(drawn))
    graphics::polygon(c(times[drawn], rev(times[drawn])),
                      c(lower[drawn], rev(upper[drawn])), col = "grey88",
                      border = NA)
  cut <- drawn & (band$lwr < limits[1] | band$upr > limits[2])
  if (any(cut)) {
    up <- which(drawn & band$upr > limits[2])
    down <- which(drawn & band$lwr < limits[1])
    graphics::points(times[up], rep(limits[2], length(up)), pch = 24,
                     bg = "grey60", col = "grey40", cex = 0.7)
    graphics::points(times[down], rep(limits[1], length(down)), pch = 25,
                     bg = "grey60", col = "grey40", cex = 0.7)
  }
  dense <- length(times) > 100L
  # The model's output at each observation marked on the line: between
  # observations the line is only a join (the output at an observation
  # is what the reservoir gave up then, and grows with the interval
  # before it, so an observation after a longer gap stands out).
  graphics::lines(times, model$mean, col = "blue", lwd = if (dense) 1 else 2,
                  type = if (dense) "l" else "o", pch = 20,
                  cex = if (dense) 1 else 0.8)
  do.call(graphics::points,
          c(list(times, observed),
            utils::modifyList(list(cex = if (dense) 0.6 else 1), point_args)))
  unbounded <- unbounded_rows(x)
  if (length(unbounded))
    graphics::points(times[unbounded], observed[unbounded], col = "red",
                     cex = 2, lwd = 2)
  graphics::legend(
    "topright", bty = "n", cex = 0.8,
    legend = c("observed", if (dense) "fitted" else "fitted, at each observation",
               sprintf("%s%% %s%s", format(100 * level),
                       if (is.null(x$vcov))
                         "band, model variance only (no covariance)"
                       else "prediction band",
                       if (any(cut)) ", cut at the edge" else ""),
               if (length(unbounded)) "log-likelihood unbounded here"),
    pch = c(1, if (dense) NA else 20, 15, if (length(unbounded)) 1),
    lty = c(NA, 1, NA, if (length(unbounded)) NA),
    lwd = c(1, 2, NA, if (length(unbounded)) 2),
    pt.cex = c(1, 1, 2, if (length(unbounded)) 1.5),
    col = c("black", "blue", "grey88", if (length(unbounded)) "red"))
  status <- verdict_status(verdicts)[[1]]
  if (status != "trusted")
    graphics::mtext(status_words(verdicts), side = 3, line = 0.2, cex = 0.75,
                    col = if (status == "not bounded") "grey30" else "red")

  scale <- mean(pearson^2, na.rm = TRUE)
  panel(graphics::plot,
        list(xlab = "time", ylab = "Pearson residual",
             main = sprintf("Pearson residuals (mean square %.2g)", scale)),
        times, pearson)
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

finite_range <- function(...) {
  values <- c(...)
  range(values[is.finite(values)])
}

# The rows whose observed 0 makes the log-likelihood unbounded.
unbounded_rows <- function(x) {
  causes <- x$checks$unbounded$causes
  sort(unique(unlist(lapply(causes, `[[`, "rows"))))
}

# "cannot be trusted: likelihoodBounded; see summary()", from a part's
# verdicts.
status_words <- function(verdicts) {
  failed <- c(verdict_failed(verdicts, "check")$check,
              verdict_failed(verdicts, "limit")$check)
  sprintf("%s: %s; see summary()", verdict_status(verdicts)[[1]],
          if ("likelihoodBounded" %in% failed) "the log-likelihood is unbounded"
          else paste("fails", paste(failed, collapse = ", ")))
}

# The symbols of the statuses in plots across series: filled for a fit
# that passes every check, a triangle for one with a constant the data do
# not bound, a cross for one that cannot be trusted.
status_symbols <- c(trusted = 16, "not bounded" = 2,
                    "cannot be trusted" = 4, "not fitted" = NA)

# Each free constant across the series, with its Wald interval. Positive
# constants are on a log axis, fractions on a linear one from 0 to 1. The
# axis is set by the estimates and by the interval ends within a factor
# of plot_reach of them; an interval that reaches beyond is drawn to the
# edge, ending in an arrow, and so is an estimate at a limit of the model
# (at the edge it goes to). The symbols say how far each fit can be
# trusted (status_symbols).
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
  limits <- series_limit_labels(x)
  op <- graphics::par(mfrow = rev(grDevices::n2mfrow(length(parm))),
                      mar = c(5, 5, 2, 1), las = 1, oma = c(2, 0, 0, 0))
  on.exit(graphics::par(op))
  for (constant in parm) {
    a <- across_series(tables, limits, constant)
    across_panel(constant, names(tables), a$estimate, a$lower, a$upper,
                 status, a$at, ...)
  }
  graphics::par(op)
  status_legend(status)
  invisible(x)
}

# A constant's estimates, Wald interval ends and limits across the
# series: from each series' table (series_tables(); NA where a series
# has none) and where its constants at a limit went (limits, by series:
# series_limit_labels(); "" where the constant is not at one).
across_series <- function(tables, limits, constant) {
  column <- function(j) vapply(tables, function(t)
    if (is.null(t) || !constant %in% rownames(t)) NA_real_
    else t[constant, j], 1)
  list(estimate = column(1L), lower = column(3L), upper = column(4L),
       at = vapply(limits, function(l)
         if (constant %in% names(l)) l[[constant]] else "", ""))
}

# The margin lines that labels written across the axis take (at cex),
# from the axis to just past the longest: the axis title goes there, clear
# of them, however long the series' names.
series_label_lines <- function(labels, cex) {
  width <- max(0, graphics::strwidth(labels, units = "inches", cex = cex))
  graphics::par("mgp")[2L] + width / graphics::par("csi") + 0.4
}

# How far beyond the estimates an interval end may set the axis, as a
# factor on a log axis.
plot_reach <- 1e3

# One panel of a constant across the series: estimates, intervals,
# symbols by status, and the limits at the edges. at is per series "",
# "-> 0", "-> Inf" or "-> 1" (a constant at that limit). extra, when
# given, is a list of further columns drawn to the right after a gap
# (label, estimate, lower, upper), such as a shared constant's joint
# estimate.
across_panel <- function(constant, labels, estimate, low, high, status, at,
                         ..., extra = NULL, title = constant) {
  fraction <- is_fraction_name(constant)
  n <- length(labels)
  all_estimates <- c(estimate, extra$estimate)
  all_low <- c(low, extra$lower)
  all_high <- c(high, extra$upper)
  all_at <- c(at, rep("", length(extra$estimate)))
  ylim <- across_limits(all_estimates, all_low, all_high, all_at, fraction)
  none <- isTRUE(attr(ylim, "none"))
  positions <- c(seq_len(n), if (!is.null(extra)) n + 1 + seq_along(extra$estimate))
  axis_labels <- c(labels, extra$label)
  below <- series_label_lines(axis_labels, 0.8)
  graphics::par(mar = replace(graphics::par("mar"), 1L, below + 1.2))
  graphics::plot(positions, rep(NA_real_, length(positions)), type = "n",
                 xaxt = "n", xlim = c(0.5, max(positions) + 0.5),
                 ylim = ylim, log = if (fraction) "" else "y", xlab = "",
                 ylab = "", main = title,
                 yaxt = if (none && !fraction) "n" else "s", ...)
  if (none)
    graphics::mtext("every estimate at a limit of the model", side = 3,
                    line = -1.5, cex = 0.7, col = "red")
  graphics::axis(1, at = positions, labels = axis_labels, las = 2,
                 cex.axis = 0.8)
  graphics::mtext("series", side = 1, line = below, las = 0, cex = 0.8)
  edge <- graphics::par("usr")[3:4]
  if (!fraction) edge <- 10^edge
  clip <- function(v) pmin(pmax(v, edge[1]), edge[2])
  all_status <- c(status, rep(if (is.null(extra$status)) "trusted"
                              else extra$status, length(extra$estimate)))
  lwd <- c(rep(1, n), rep(2, length(extra$estimate)))
  colour <- c(rep("grey40", n), rep("black", length(extra$estimate)))
  for (i in seq_along(positions)) {
    p <- positions[i]
    lo <- all_low[i]
    hi <- all_high[i]
    if (!fraction && is.finite(lo) && lo <= 0) lo <- -Inf
    if (is.na(lo) || is.na(hi) || !nzchar(all_at[i]) && !is.finite(all_estimates[i]))
      next
    graphics::segments(p, clip(lo), p, clip(hi), col = colour[i], lwd = lwd[i])
    if (lo < edge[1]) edge_arrow(p, edge, "down", colour[i])
    if (hi > edge[2]) edge_arrow(p, edge, "up", colour[i])
  }
  for (i in seq_along(positions)) {
    p <- positions[i]
    symbol <- status_symbols[[all_status[i]]]
    if (is.na(symbol)) next
    if (nzchar(all_at[i])) {
      # An estimate at a limit of the model: at the edge it goes to.
      way <- if (all_at[i] == "-> 0") "down" else "up"
      y <- if (way == "down") edge[1] else edge[2]
      graphics::points(p, y, pch = symbol, col = "red", xpd = TRUE)
      edge_arrow(p, edge, way, "red")
    } else if (is.finite(all_estimates[i])) {
      graphics::points(p, clip(all_estimates[i]), pch = symbol,
                       cex = if (i > n) 1.4 else 1)
    }
  }
}

# The axis range of a panel across series: the estimates not at a limit
# and the interval ends within a factor of plot_reach of them (a log axis
# for positive constants); for fractions within [0, 1], reaching 0 or 1
# where an estimate went there. With every estimate at a limit, a range
# with nothing to measure (attribute "none").
across_limits <- function(estimate, low, high, at, fraction) {
  inside <- !nzchar(at) & is.finite(estimate)
  centre <- estimate[inside]
  none <- !length(centre)
  ends <- c(low, high)
  ends <- ends[is.finite(ends)]
  ylim <- if (fraction) {
    range(if (none) c(0, 1)
          else c(centre, pmin(pmax(ends, 0), 1), if (any(at == "-> 0")) 0,
                 if (any(at == "-> 1")) 1))
  } else {
    if (none) centre <- 1
    core <- range(centre)
    reach <- c(core[1] / plot_reach, core[2] * plot_reach)
    ends <- ends[ends > 0 & ends >= reach[1] & ends <= reach[2]]
    range(core, ends)
  }
  if (ylim[1] == ylim[2])
    ylim <- if (fraction) ylim + c(-0.05, 0.05) else ylim * c(0.5, 2)
  structure(ylim, none = none)
}

# An arrow at the edge of the panel at x, pointing out of it.
edge_arrow <- function(x, edge, way, colour) {
  usr <- graphics::par("usr")
  logged <- graphics::par("ylog")
  span <- usr[4] - usr[3]
  to <- if (way == "up") usr[4] else usr[3]
  from <- to - (if (way == "up") 1 else -1) * 0.06 * span
  if (logged) {
    to <- 10^to
    from <- 10^from
  }
  graphics::arrows(x, from, x, to, length = 0.06, col = colour, xpd = TRUE)
}

# The legend of the symbols, in the outer margin under the panels.
status_legend <- function(status) {
  shown <- intersect(names(status_symbols)[!is.na(status_symbols)], status)
  if (!length(shown)) return(invisible())
  op <- graphics::par(fig = c(0, 1, 0, 1), oma = c(0, 0, 0, 0),
                      mar = c(0, 0, 0, 0), new = TRUE)
  on.exit(graphics::par(op))
  graphics::plot(0, 0, type = "n", bty = "n", xaxt = "n", yaxt = "n")
  graphics::legend("bottom", horiz = TRUE, bty = "n", cex = 0.8,
                   legend = c(shown, "at a limit of the model"),
                   pch = c(status_symbols[shown], NA),
                   lty = c(rep(NA, length(shown)), 1),
                   col = c(rep("black", length(shown)), "red"))
}

# Each constant of a joint fit across its series: a shared constant as
# each series' separate fit estimated it (with its Wald interval, symbols
# by the separate fit's status) and, after a gap, the joint estimate with
# its interval, in bold; a constant of each series' own as the joint fit
# estimated it. Axes, limits and symbols as in plot() of many fits.
plot.trudavex_fit_joint <- function(x, parm = NULL, level = 0.95, ...) {
  level <- level_arg(level)
  rows <- tidy.trudavex_fit_many(x, conf.int = TRUE, conf.level = level)
  series <- rownames(x$series)
  jointLimits <- series_limit_labels(x)
  own <- unique(c(rows$term[rows$effect != "shared"],
                  unlist(lapply(jointLimits, names))))
  constants <- c(x$shared, setdiff(own, x$shared))
  if (is.null(parm)) parm <- constants
  if (!is.character(parm) || !length(parm) || anyNA(parm) ||
      length(setdiff(parm, constants)))
    fail("'parm' must name constants of the joint fit: %s",
         quoted(constants))
  separate <- x$separate
  tables <- series_tables(separate, "natural", level)
  separateStatus <- series_status(separate)
  separateLimits <- series_limit_labels(separate)
  jointStatus <- joint_status(x)
  op <- graphics::par(mfrow = rev(grDevices::n2mfrow(length(parm))),
                      mar = c(5, 5, 2, 1), las = 1, oma = c(2, 0, 0, 0))
  on.exit(graphics::par(op))
  for (constant in parm) {
    if (constant %in% x$shared) {
      a <- across_series(tables, separateLimits, constant)
      joint <- rows[rows$effect == "shared" & rows$term == constant, ]
      across_panel(constant, series, a$estimate, a$lower, a$upper,
                   separateStatus, a$at, ...,
                   extra = list(label = "joint", estimate = joint$estimate,
                                lower = joint$conf.low,
                                upper = joint$conf.high,
                                status = attr(jointStatus, "shared")),
                   title = sprintf("%s (shared; alone, then joint)",
                                   constant))
    } else {
      mine <- rows[rows$effect != "shared" & rows$term == constant, ]
      keys <- do.call(paste, c(mine[x$by], sep = "."))
      at <- match(series, keys)
      across_panel(constant, series, mine$estimate[at], mine$conf.low[at],
                   mine$conf.high[at], jointStatus,
                   vapply(jointLimits, function(l)
                     if (constant %in% names(l)) l[[constant]] else "", ""),
                   ...)
    }
  }
  graphics::par(op)
  status_legend(joint_plot_statuses(separateStatus, jointStatus))
  invisible(x)
}

# The statuses the symbols of a joint plot stand for: the separate fits',
# the joint fit's series' and its shared block's (the joint estimate of a
# shared constant is drawn in the symbol of the shared block's status).
joint_plot_statuses <- function(separateStatus, jointStatus)
  unique(c(separateStatus, jointStatus, attr(jointStatus, "shared")))

# The status of each series of a joint fit, with that of the shared
# block as the attribute "shared", from its verdict table.
joint_status <- function(x) {
  status <- verdict_status(x$verdicts)
  structure(status[rownames(x$series)], shared = status[["shared"]])
}
