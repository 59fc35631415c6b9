# The parameter table every fit keeps as $parameters: one row per constant
# and part, and everything coef(), vcov(), confint(), tidy() and summary()
# of every class show is read from it.
#
#   part       "" in a single fit; a series' name in many and joint fits;
#              "shared" for the shared block of a joint fit
#   constant   the natural name, as coef() names it ("firstRate",
#              "retentionTable1"); in many and joint fits as the whole
#              data names it
#   term       the unbounded name ("log(firstRate)")
#   estimate   the value on the unbounded scale
#   role       "free" (estimated), "fixed", "shared" (estimated once for
#              all series), "limit" (estimated, but at a limit of the
#              model: kept, with no standard error), and for population
#              fits "random", "mean", "sd", "cor"
#   std.error  on the unbounded scale; NA where there is none
parameter_columns <- c("part", "constant", "term", "estimate", "role",
                       "std.error")

parameter_roles <- c("free", "fixed", "shared", "limit", "random", "mean",
                     "sd", "cor")

# Roles with a standard error of their own (and a row in vcov()).
estimated_roles <- c("free", "shared", "limit", "mean", "sd", "cor")

parameter_table <- function(part, constant, term, estimate, role,
                            std.error = NA_real_) {
  n <- length(constant)
  if (!all(role %in% parameter_roles))
    stop("unknown role in a parameter table: ",
         paste(setdiff(role, parameter_roles), collapse = ", "))
  data.frame(part = rep_len(as.character(part), n),
             constant = as.character(constant), term = as.character(term),
             estimate = as.double(estimate),
             role = rep_len(as.character(role), n),
             std.error = rep_len(as.double(std.error), n),
             stringsAsFactors = FALSE)
}

# The table of one series' vector x (named on the unbounded scale): free,
# fixed, or at a limit (atLimit: unbounded names); standard errors from v,
# the covariance over the free elements (NULL for none), NA for the
# constants at a limit. natural gives the constants' names as the whole
# data names them, when they differ from x's own.
vector_parameters <- function(x, free, atLimit, v, part = "",
                              natural = natural_names_of(names(x))) {
  role <- ifelse(!free, "fixed",
                 ifelse(names(x) %in% atLimit, "limit", "free"))
  se <- rep(NA_real_, length(x))
  if (!is.null(v)) se[free] <- sqrt(pmax(diag(v), 0))
  se[role != "free"] <- NA_real_
  parameter_table(part, natural, unbounded_names(natural), unname(x), role,
                  se)
}

# Rows with a standard error of their own: the estimated constants.
estimated_rows <- function(p) p$role %in% estimated_roles

# How the rows are named in vcov(), confint() and tidy(): by the constant
# (or its unbounded term) in a single fit and for the shared block, as
# "series:constant" for a series' own.
parameter_labels <- function(p, scale = "natural") {
  name <- if (scale == "natural") p$constant else p$term
  ifelse(p$part %in% c("", "shared"), name, paste0(p$part, ":", name))
}

# Estimate, standard error and Wald interval of the rows of p, on the
# natural scale (the delta method for the standard error, the interval's
# ends transformed) or the unbounded one: a matrix with a row per row of p.
parameter_matrix <- function(p, scale, level) {
  z <- stats::qnorm((1 + level) / 2)
  se <- p$std.error
  bounds <- cbind(p$estimate - z * se, p$estimate + z * se)
  if (scale == "natural") {
    estimate <- unname(to_natural(p$estimate, p$constant))
    se <- abs(natural_slope(p$estimate, p$constant)) * se
    bounds <- natural_bounds(bounds, p$constant)
  } else estimate <- p$estimate
  percent <- format(100 * level, trim = TRUE, digits = 3)
  out <- cbind(estimate, se, bounds[, 1], bounds[, 2])
  dimnames(out) <- list(parameter_labels(p, scale),
                        c("Estimate", "Std. Error",
                          paste0("lower ", percent, "%"),
                          paste0("upper ", percent, "%")))
  out
}

# confint()'s matrix of Wald intervals for the rows of p.
wald_matrix <- function(p, level, scale) {
  bounds <- parameter_matrix(p, scale, level)[, 3:4, drop = FALSE]
  colnames(bounds) <- paste(format(100 * c(1 - level, 1 + level) / 2,
                                   trim = TRUE, scientific = FALSE,
                                   digits = 3), "%")
  bounds
}

# The covariance v (unbounded scale, over the rows of p in their order) as
# vcov() shows it: NA in the rows and columns of constants at a limit, on
# the scale asked for, named by the rows' labels.
covariance_matrix <- function(p, v, scale) {
  if (is.null(v)) v <- matrix(NA_real_, nrow(p), nrow(p))
  limit <- p$role == "limit"
  v[limit, ] <- NA_real_
  v[, limit] <- NA_real_
  if (scale == "natural") {
    slope <- natural_slope(p$estimate, p$constant)
    v <- v * outer(slope, slope)
  }
  labels <- parameter_labels(p, scale)
  dimnames(v) <- list(labels, labels)
  v
}

# tidy()'s rows (broom's names) for the rows of p.
parameter_tidy <- function(p, scale, conf.int, level) {
  m <- parameter_matrix(p, scale, level)
  out <- data.frame(term = if (scale == "natural") p$constant else p$term,
                    estimate = unname(m[, 1]), std.error = unname(m[, 2]),
                    stringsAsFactors = FALSE)
  if (conf.int) {
    out$conf.low <- unname(m[, 3])
    out$conf.high <- unname(m[, 4])
  }
  out
}

# The rows of p for the parameters parm names: labels as
# parameter_labels() gives them (natural scale), constants (a series' own
# constant named alone stands for it in every series), or positions among
# the rows; all rows when NULL. name is the argument in messages.
parameter_rows <- function(p, parm, name = "parm") {
  if (is.null(parm)) return(seq_len(nrow(p)))
  if (is.numeric(parm))
    return(check_positions(parm, name, nrow(p), "the estimated constants"))
  if (!is.character(parm) || !length(parm) || anyNA(parm))
    fail("'%s' must name estimated constants of the fit", name)
  labels <- parameter_labels(p)
  rows <- lapply(parm, function(k) {
    hit <- which(labels == k)
    if (!length(hit)) hit <- which(p$constant == k)
    hit
  })
  unknown <- parm[!lengths(rows)]
  if (length(unknown)) return(structure(integer(0), unknown = unknown))
  unique(unlist(rows))
}
