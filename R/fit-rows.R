# The rows of the data for every kind of fit by series (many, joint and
# population fits): fitted(), residuals(), predict(), simulate() and
# augment() answer in the rows of the data the fits were made from (or of
# newdata), whatever order the series' rows come in, and x[["a series"]]
# is that series' part of the fit.
#
# Each method is one function of a series' part (fit_part(); series_part()
# picks it for every class), and on_rows() puts what each series gives
# back on the rows that series has: the data are often sorted by time
# across series, so a stack of the series, one after another, would not
# line up with them.

# The fit by series that split the data: a joint or population fit has
# it as the separate fits it started from.
splitting_fit <- function(x)
  if (inherits(x, "trudavex_fit_many")) x else .subset2(x, "separate")

# The row numbers of the data each series took, named by series, and the
# data themselves (kept by the fit that split them; not copied).
data_rows <- function(x) splitting_fit(x)$settings$rows
fit_data <- function(x) splitting_fit(x)$settings$data

# The rows of newdata (or data) of each series, named by series, by its
# grouping columns.
newdata_split <- function(x, newdata, name = "newdata") {
  at <- newdata_rows(x, newdata, name)
  names <- rownames(x$series)
  stats::setNames(split(seq_along(at), factor(at, levels = seq_along(names))),
                  names)
}

# Values of each series (a vector, or a data frame with one row per row of
# the series; NULL for a series that gives none) on the rows they belong
# to (rows: the row numbers of each series in a frame of n rows); rows no
# series gave are NA. NULL when no series gave any.
on_rows <- function(values, rows, n) {
  given <- !vapply(values, is.null, TRUE)
  if (!any(given)) return(NULL)
  at <- match(seq_len(n), unlist(rows[given], use.names = FALSE))
  v <- values[given]
  if (!is.data.frame(v[[1L]])) return(unlist(v, use.names = FALSE)[at])
  out <- do.call(rbind, v)[at, , drop = FALSE]
  rownames(out) <- NULL
  out
}

# f(part, rows, name) of each chosen series' part (all series when series
# is NULL), on the rows of frame (rows: the row numbers of each series in
# it): all of frame's rows when series is NULL (NA in those of a series
# without a part), else the chosen series' rows, in frame's order either
# way. A vector is named by frame's row names; a data frame comes after
# frame's columns named in first (the grouping columns). need: a series
# with rows must have a part (newdata's rows).
by_rows <- function(object, series, rows, frame, f, level = 1L,
                    need = FALSE, first = object$by) {
  chosen <- series_arg(object, series)
  wanted <- names(rows) %in% chosen & lengths(rows) > 0L
  values <- lapply(seq_along(rows), function(k) {
    if (!wanted[k]) return(NULL)
    name <- names(rows)[k]
    part <- if (need) newdata_part(object, name, level)
            else series_part(object, name, level)
    if (!is.null(part)) f(part, rows[[k]], name)
  })
  out <- on_rows(values, rows, nrow(frame))
  if (is.null(out)) return(NULL)
  keep <- if (is.null(series)) seq_len(nrow(frame))
          else sort(unlist(rows[chosen], use.names = FALSE))
  if (!is.data.frame(out))
    return(stats::setNames(out[keep], rownames(frame)[keep]))
  out <- data.frame(frame[keep, first, drop = FALSE],
                    out[keep, , drop = FALSE], check.names = FALSE)
  rownames(out) <- NULL
  out
}

# f(part, rows, name) on the data's rows.
on_data_rows <- function(object, series, f, level = 1L)
  by_rows(object, series, data_rows(object), fit_data(object), f, level)

# predict() by series: f(part, newdata) at each series' own schedule, on
# the data's rows, or at its rows of newdata, on newdata's rows.
predict_rows <- function(object, newdata, series, f, level = 1L) {
  if (is.null(newdata))
    return(on_data_rows(object, series, function(part, ...) f(part, NULL),
                        level))
  rows <- newdata_split(object, newdata)
  by_rows(object, series, rows, newdata, function(part, r, ...)
    f(part, newdata[r, , drop = FALSE]), level, need = TRUE)
}

# augment() by series: f(part, data, newdata) of each series' part. Without
# data or newdata, the observations as the fits took them on the data's
# rows (the grouping columns first); with either, that frame as given,
# with the columns f adds, each series' rows taken by its grouping values.
augment_rows <- function(x, data, newdata, series, f, level = 1L) {
  if (is.null(data) && is.null(newdata))
    return(on_data_rows(x, series, function(part, ...) f(part, NULL, NULL),
                        level))
  name <- if (is.null(newdata)) "data" else "newdata"
  given <- newdata_frame(if (is.null(newdata)) data else newdata, name)
  rows <- newdata_split(x, given, name)
  by_rows(x, series, rows, given, function(part, r, ...) {
    own <- given[r, , drop = FALSE]
    out <- if (is.null(newdata)) f(part, own, NULL) else f(part, NULL, own)
    out[setdiff(names(out), names(given))]
  }, level, need = !is.null(newdata), first = names(given))
}

# Draws of one part's model at every row of its schedule (observed or
# not), nsim columns sim_1, sim_2, ..., from the stream already set.
part_draws <- function(part, nsim) {
  model <- fitted_model(part)
  bad <- which(!(model$variance >= 0))
  if (length(bad))
    fail(paste0("the total variance at row %d of the fitted schedule is %s: ",
                "there is no distribution to draw from"), bad[1],
         format(model$variance[bad[1]], digits = 15))
  n <- length(model$mean)
  draws <- matrix(stats::rnorm(n * nsim, model$mean, sqrt(model$variance)),
                  n, nsim)
  draws <- as.data.frame(draws)
  names(draws) <- paste0("sim_", seq_len(nsim))
  draws
}

# simulate() by series: f(part, rows, name) of each series in the order of
# the series, on the data's rows, the seed handled as simulate.lm handles
# it.
simulate_rows <- function(object, nsim, seed, series, f) {
  stream <- simulation_seed(seed)
  on.exit(stream$restore())
  out <- on_data_rows(object, series, f)
  attr(out, "seed") <- stream$state
  out
}

simulate.trudavex_fit_many <- function(object, nsim = 1, seed = NULL,
                                       series = NULL, ...) {
  no_dots(...)
  nsim <- check_count(nsim, "nsim", 1L)
  series_arg(object, series)
  simulate_rows(object, nsim, seed, series, function(part, ...)
    part_draws(part, nsim))
}

# x[["a series"]] of a joint or population fit: that series' part of the
# fit (at the joint estimates; at its conditional modes), which
# predict(), fitted(), residuals(), simulate() and augment() take as they
# take a single fit.
series_view <- function(x, i) {
  name <- series_names(x, i, "i")
  part <- series_part(x, name)
  if (is.null(part)) fail("series '%s' has no part in the fit", name)
  structure(list(part = part, series = name, of = class(x)[1L]),
            class = "trudavex_fit_series")
}

`[[.trudavex_fit_joint` <- function(x, i, ...) series_view(x, i)
`[[.trudavex_fit_population` <- function(x, i, ...) series_view(x, i)

# The series' whole vector, as coef() of a single fit gives it (table
# entries numbered as the series' own fit numbers them).
coef.trudavex_fit_series <- function(object,
                                     scale = c("natural", "unbounded"), ...) {
  no_dots(...)
  x <- .subset2(object, "part")$x
  if (scale_arg(scale) == "unbounded") return(x)
  to_natural(unname(x), natural_names_of(names(x)))
}

print.trudavex_fit_series <- function(x, ...) {
  cat(sprintf("Series '%s' of a %s: %d rows\n", x$series,
              sub("^trudavex_fit_", "", x$of), x$part$series$n))
  invisible(x)
}
