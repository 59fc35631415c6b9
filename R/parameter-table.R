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

# A constant the data barely inform: its 95 % Wald interval spans more
# than informed_decades orders of magnitude on the natural scale (a
# positive constant, estimated on the log scale), or its standard error on
# the unbounded scale is wider than the model's range for it (the fit's
# box, fit_box(), out of which the model's values are its limits). Its
# Wald interval says nothing the model's range does not (ends such as
# 4e-281 and 2e+277), so it is shown as NA, and the check informed fails;
# its profile interval says what the data do tell. Judged for the
# constants of the series' model that have a standard error (roles
# informed_roles), in every kind of fit. The box is taken without the
# rates' floor (the schedule's, rate_floor()), which needs the series: for
# a rate the orders of magnitude fail first, at a standard error of 5.9,
# where its box with the floor is 30 wide or more on any schedule whose
# shortest interval times last time is above 1e-6.
informed_decades <- 10

informed_roles <- c("free", "shared", "mean")

# Per row of p: whether it is judged, its Wald interval's width in orders
# of magnitude (NA for fractions), its box's width on the unbounded scale,
# and whether the data barely inform it.
informedness <- function(p) {
  judged <- p$role %in% informed_roles & is.finite(p$std.error)
  natural <- natural_names_of(p$term)
  box <- fit_box(p$term)
  width <- unname(box$upper - box$lower)
  decades <- ifelse(is_fraction_name(natural), NA_real_,
                    2 * stats::qnorm(0.975) * p$std.error / log(10))
  list(judged = judged, decades = decades, width = width,
       uninformed = judged & (p$std.error > width |
                                (!is.na(decades) &
                                   decades > informed_decades)))
}

uninformed_rows <- function(p) informedness(p)$uninformed

# The verdict rows of the check informed, one per part of p that has a
# constant it judges (NA, not judged, where none of them has a standard
# error): named by the constants the data barely inform, and why.
informed_verdicts <- function(p) {
  known <- p$role %in% informed_roles
  if (!any(known)) return(verdict_rows())
  info <- informedness(p)
  parts <- unique(p$part[known])
  at <- match(p$part, parts)
  judged <- tabulate(at[info$judged], length(parts))
  bad <- which(info$uninformed)
  count <- tabulate(at[bad], length(parts))
  message <- ifelse(judged > 0L,
                    "every estimated constant's Wald interval is informative",
                    "not judged: no standard errors")
  if (length(bad)) {
    alone <- count[at[bad]] == 1L
    whose <- ifelse(alone, "its", paste0(p$constant[bad], "'s"))
    why <- ifelse(!is.na(info$decades[bad]) &
                    info$decades[bad] > informed_decades,
                  sprintf("%s Wald interval spans %.0f orders of magnitude",
                          whose, info$decades[bad]),
                  sprintf(paste("%s standard error on the unbounded scale,",
                                "%.3g, is wider than the model's range for",
                                "it, %.3g"), whose, p$std.error[bad],
                          info$width[bad]))
    names <- tapply(p$constant[bad], at[bad], paste, collapse = ", ")
    reasons <- tapply(why, at[bad], paste, collapse = "; ")
    k <- as.integer(names(names))
    several <- count[k] > 1L
    message[k] <- sprintf(paste(
      "the data barely inform %s: %s; so %s not shown (NA); see %s",
      "(confint(method = \"profile\"))"), names, reasons,
      ifelse(several, "their Wald intervals are", "it is"),
      ifelse(several, "their profile intervals", "its profile interval"))
  }
  verdict_rows(parts, "informed", ifelse(judged > 0L, count == 0L, NA),
               ifelse(judged > 0L, count, NA), message)
}

# The verdict table with the rows of informed made from the parameter
# table p (any it had before replaced), each part's after its other rows:
# every kind of fit gets the check through new_fit(). Where a part's
# log-likelihood is unbounded, it is not judged, as no other check is.
with_informed <- function(verdicts, p) {
  kept <- verdicts$check != "informed"
  rows <- informed_verdicts(p)
  unbounded <- verdicts$part[verdicts$check == "likelihoodBounded" &
                               !is.na(verdicts$ok) & !verdicts$ok]
  off <- rows$part %in% unbounded
  rows$ok[off] <- NA
  rows$value[off] <- NA_real_
  rows$message[off] <- unbounded_unjudged
  column <- function(k) c(verdicts[[k]][kept], rows[[k]])
  part <- column("part")
  order <- order(match(part, unique(part)))
  verdict_frame(part[order], column("check")[order], column("ok")[order],
                column("value")[order], column("message")[order])
}

# The message of confint() when it shows Wald intervals as NA for
# constants the data barely inform (rows of p).
warn_uninformed <- function(p) {
  bad <- uninformed_rows(p)
  if (any(bad))
    warn(paste0("the data barely inform %s: %s Wald interval%s shown as NA; ",
                "see %s profile interval%s (method = \"profile\")"),
         paste(unique(parameter_labels(p[bad, , drop = FALSE])),
               collapse = ", "),
         if (sum(bad) > 1) "their" else "its",
         if (sum(bad) > 1) "s are" else " is",
         if (sum(bad) > 1) "their" else "its",
         if (sum(bad) > 1) "s" else "")
}

# Estimate, standard error and Wald interval of the rows of p, on the
# natural scale (the delta method for the standard error, the interval's
# ends transformed) or the unbounded one: a matrix with a row per row of p.
# A constant the data barely inform has NA ends (uninformed_rows()).
parameter_matrix <- function(p, scale, level) {
  z <- stats::qnorm((1 + level) / 2)
  se <- p$std.error
  bounds <- cbind(p$estimate - z * se, p$estimate + z * se)
  bounds[uninformed_rows(p), ] <- NA_real_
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
