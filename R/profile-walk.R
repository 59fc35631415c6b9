# The profile walker: one element of a fit held at values stepping out
# from its estimate on both sides, every other estimated element refitted
# at each value, for any kind of fit. The fit is seen only through its
# refit function:
#
#   refit(value, from) -> list(nll = <negative log-likelihood, Inf where
#                                     undefined>,
#                              state = <what the next refit starts from>,
#                              convergence = <the optimiser's code>)
#
# with the element held at value (unbounded scale) and the others refitted
# starting from state `from`, which the walker passes back as it got it
# (the neighbouring point's state: the full vector of a single fit, the
# joint fit's vectors, a population fit's outer state).
#
# The walker records the signed root of the likelihood-ratio statistic,
#   z = sign(value - estimate) * sqrt(2 * (nll(value) - nll(estimate))),
# nearly linear in the value where the Wald approximation holds, which is
# why its steps are set in units of z. What it claims, it computed:
#
#   - a side reaches the cutoff at an end that a refit at that end
#     confirms: the end is refined until the refit there costs the cutoff
#     within end_tolerance in z, and then confirm(value) refits there
#     from the fit's own starts (a single fit: the fit a user makes with
#     the constant fixed at the end, corners and all, fixed_search(); by
#     default the refit from the estimates and from each of `starts`).
#     A confirmation below the cutoff shows the walk followed a worse
#     basin there: the points beyond the last one inside are dropped and
#     the walk goes on outward from the confirmation; after profile_moves
#     such moves the side is open ("unconfirmed"), its end NA;
#   - a refit that did not converge (code other than 0) is no end: its
#     cost is only a bound on the profile's from above, so it counts
#     inside the cutoff, never outside it (points$converged);
#   - a side reaches the model's limit only when points evaluated out to
#     the limit (limits, on the unbounded scale: for a single fit the
#     edges of its box, fit_box()) stay within the cutoff; an estimate
#     already at or beyond the limit on that side counts as that point,
#     and its other side is walked from there;
#   - else the side is open, with the reason (the steps ran out, the model
#     became undefined).
#
# Steps start from the curvature (step, a fraction of the Wald standard
# error) but no first step is longer than first_step, and steps grow at
# most geometrically (by 2) up to longest: a huge standard error cannot
# skip the search. At points where a refit from the neighbouring state
# reaches the cutoff or fails, the refit is tried again from each of the
# states in `starts` (the fit's other starts: other basins of the
# likelihood) and from the estimates (the centre's state, with the
# element at its new value), and the best is kept; so is a refit that did
# not converge or jumped. A refit below the optimum by more
# than tolerance stops the walk and is returned as `better`, for the
# caller to refit the whole fit from and walk again.

profile_walk <- function(refit, estimate, nll, step, cutoff, maxSteps = 30L,
                         from = NULL, starts = list(),
                         limits = c(-profile_limit, profile_limit),
                         tolerance = 1e-6 * max(1, abs(nll)),
                         first_step = profile_first, longest = profile_longest,
                         confirm = NULL) {
  if (!is.finite(step) || step <= 0) step <- profile_default_step
  step <- min(step, first_step)
  centre <- list(value = estimate, nll = nll, z = 0, state = from,
                 convergence = 0L)
  again <- c(if (!is.null(from)) list(from), starts)
  if (is.null(confirm))
    confirm <- function(value) profile_refit(refit, value, NULL, again)
  sides <- list()
  points <- list(centre)
  for (direction in c(-1, 1)) {
    side <- walk_one_side(refit, centre, direction, step, cutoff, maxSteps,
                          again, limits[if (direction < 0) 1L else 2L],
                          tolerance, longest, confirm)
    if (!is.null(side$better)) return(list(better = side$better))
    sides[[length(sides) + 1L]] <- side
    points <- c(points, side$points)
  }
  values <- vapply(points, function(p) p$value, 1)
  points <- points[order(values)]
  list(points = walk_points(points),
       states = lapply(points, function(p) p$state),
       sides = data.frame(
         direction = c("down", "up"),
         status = vapply(sides, function(s) s$status, ""),
         reason = vapply(sides, function(s) s$reason, ""),
         end = vapply(sides, function(s) s$end, 1),
         stringsAsFactors = FALSE),
       estimate = estimate, nll = nll, cutoff = cutoff, limits = limits,
       better = NULL)
}

# Step control, in units of |z|: each step aims at this growth of |z|; a
# step that grows |z| by more than profile_jump is taken again at half
# the size; no first step is longer than profile_first and no step longer
# than profile_longest unbounded units.
profile_growth <- 0.5
profile_jump <- 1.5
profile_first <- 1
profile_longest <- 4

# How often a side may find its end crossed by the confirming refit
# and walk on from there before it is left open.
profile_moves <- 3L

# The step when the fit has no standard error for the element.
profile_default_step <- 0.25

# How far out on the unbounded scale a profile goes where its caller sets
# no limits: beyond |x| = 20 a rate is below 2e-9 or above 5e8, a
# fraction within 2e-9 of 1 or 0, and a constant that far out is not
# bounded by the data.
profile_limit <- 20

# A finite end is refined until the refit at it is this close to the
# cutoff in z (0.005 at the 95 % cutoff is 0.01 in log-likelihood).
end_tolerance <- 0.005

# One side: steps out from the centre until |z| reaches the cutoff, the
# limit, or the search ends.
walk_one_side <- function(refit, centre, direction, step, cutoff, maxSteps,
                          starts, edge, tolerance, longest, confirm) {
  current <- inside <- centre
  points <- list()
  smallest <- step / 64
  nll <- centre$nll
  moves <- 0L
  as_point <- function(point) {
    if (is.finite(point$nll) && point$nll < nll - tolerance)
      return(list(better = point))
    point$z <- direction * sqrt(2 * max(0, point$nll - nll))
    point
  }
  evaluate <- function(value, from, all_starts)
    as_point(profile_refit(refit, value, from, if (all_starts) starts))
  for (attempt in seq_len(maxSteps)) {
    if (direction * current$value >= direction * edge)
      return(side_result(points, "limit", "limit", direction * Inf))
    value <- current$value + direction * step
    if (direction * value > direction * edge) value <- edge
    point <- evaluate(value, current$state, FALSE)
    if (!is.null(point$better)) return(point)
    # A refit that fails, does not converge, jumps or reaches the cutoff
    # from the neighbouring state may have left the basin of the profile:
    # the estimates and the other starts.
    if (length(starts) &&
        (!is.finite(point$nll) || abs(point$z) >= cutoff ||
         !converged(point) ||
         abs(point$z) - abs(current$z) > profile_jump)) {
      again <- evaluate(value, NULL, TRUE)
      if (!is.null(again$better)) return(again)
      if (again$nll < point$nll) point <- again
    }
    if (!is.finite(point$nll)) {
      # Nearer the last point the model may still be defined.
      if (step > smallest) {
        step <- step / 4
        next
      }
      return(side_result(points, "open", "undefined", NA_real_))
    }
    growth <- abs(point$z) - abs(current$z)
    if (growth > profile_jump && step > smallest) {
      step <- step / 2
      next
    }
    points[[length(points) + 1L]] <- point
    # The end lies between the last point inside the cutoff and the first
    # converged one outside (one that did not converge may be walked past).
    if (abs(point$z) < cutoff) inside <- point
    if (abs(point$z) >= cutoff && converged(point)) {
      refined <- refine_end(evaluate, inside, point, cutoff)
      if (!is.null(refined$better)) return(refined)
      points <- c(points, refined$points)
      checked <- as_point(checked_point(confirm(refined$end), refined$end))
      if (!is.null(checked$better)) return(checked)
      if (abs(checked$z) >= cutoff - end_tolerance)
        return(side_result(points, "reached", "reached", refined$end))
      # The end is crossed: the points past the last one inside came from
      # a worse basin, and the walk goes on from the better refit.
      moves <- moves + 1L
      kept <- vapply(points, function(p)
        direction * p$value <= direction * inside$value, TRUE)
      points <- c(points[kept], list(checked))
      if (moves > profile_moves)
        return(side_result(points, "open", "unconfirmed", NA_real_))
      current <- inside <- checked
      next
    }
    current <- point
    step <- min(longest,
                step * min(2, max(0.5, profile_growth / max(growth, 1e-8))))
  }
  side_result(points, "open", "steps", NA_real_)
}

side_result <- function(points, status, reason, end)
  list(points = points, status = status, reason = reason, end = end)

# The refit at value from `from` (unless NULL), and from each state of
# starts (when given); the lowest is kept.
profile_refit <- function(refit, value, from, starts = NULL) {
  best <- if (is.null(from)) list(nll = Inf, state = NULL,
                                  convergence = NA_integer_)
          else checked_refit(refit, value, from)
  for (state in starts) {
    other <- checked_refit(refit, value, state)
    if (other$nll < best$nll) best <- other
  }
  best$value <- value
  best
}

# A refit's outcome (as refit() or confirm() gives it) as a point at value.
checked_point <- function(out, value) {
  point <- checked_refit(function(value, from) out, value, NULL)
  point$value <- value
  point
}

# Whether a point's refit converged (the centre is the fit's optimum).
converged <- function(point) identical(point$convergence, 0L)

checked_refit <- function(refit, value, from) {
  out <- refit(value, from)
  nll <- out$nll
  if (length(nll) != 1L || is.na(nll)) nll <- Inf
  list(nll = nll, state = out$state,
       convergence = if (is.null(out$convergence)) NA_integer_
                     else as.integer(out$convergence))
}

# The end of a side between inside (|z| below the cutoff) and outside (at
# or beyond it): interpolated where |z| crosses the cutoff, refitted
# there, and again between the nearest points on either side until the
# refit at the end is within end_tolerance of the cutoff. The refits are
# returned as points; the end is the last interpolation.
refine_end <- function(evaluate, inside, outside, cutoff) {
  points <- list()
  end <- NA_real_
  for (round in 1:6) {
    end <- crossing(c(abs(inside$z), abs(outside$z)),
                    c(inside$value, outside$value), cutoff)
    point <- evaluate(end, inside$state, TRUE)
    if (!is.null(point$better)) return(point)
    if (!is.finite(point$nll)) break
    points[[length(points) + 1L]] <- point
    if (abs(abs(point$z) - cutoff) <= end_tolerance) break
    if (abs(point$z) < cutoff) inside <- point
    else if (converged(point)) outside <- point
    else break
  }
  list(points = points, end = end)
}

# Where |z| reaches the cutoff between two points (a monotone spline in
# more, a straight line in two): a side's |z| values from 0 at the
# estimate outwards, and the values.
crossing <- function(a, x, cutoff) {
  n <- length(a)
  if (n >= 3L && all(diff(a) > 0))
    return(stats::splinefun(a, x, method = "monoH.FC")(cutoff))
  x[n - 1L] + (x[n] - x[n - 1L]) * (cutoff - a[n - 1L]) / (a[n] - a[n - 1L])
}

walk_points <- function(points)
  data.frame(value = vapply(points, function(p) p$value, 1),
             nll = vapply(points, function(p) p$nll, 1),
             z = vapply(points, function(p) p$z, 1),
             convergence = vapply(points, function(p)
               as.integer(p$convergence), 1L),
             converged = vapply(points, converged, TRUE))

# The ends of a walk at another cutoff (another level), on the unbounded
# scale: where |z| crosses it on each side, -Inf or Inf on a side that
# reached the limit within it, NA on a side whose points do not reach
# it. A list with the ends and each side's status at this cutoff
# ("reached", "limit", "open") and reason.
walk_ends <- function(walk, cutoff) {
  points <- walk$points
  centre <- match(walk$estimate, points$value)
  lapply(1:2, function(k) {
    rows <- if (k == 1L) centre:1 else centre:nrow(points)
    # A refit that did not converge shows only that the profile is at
    # most its cost: it counts inside the cutoff, never as a crossing.
    a <- abs(points$z[rows])
    keep <- a < cutoff | is_converged(points, rows)
    rows <- rows[keep]
    a <- a[keep]
    side <- walk$sides[k, ]
    if (length(a) > 1L && max(a) >= cutoff) {
      # The nearest points about the first crossing.
      last <- which(a >= cutoff)[1]
      inside <- max(which(a[seq_len(last)] < cutoff))
      keep <- c(seq_len(inside), last)
      return(list(end = crossing(a[keep], points$value[rows][keep], cutoff),
                  status = "reached", reason = "reached"))
    }
    if (side$status == "limit")
      return(list(end = c(-Inf, Inf)[k], status = "limit", reason = "limit"))
    list(end = NA_real_, status = "open",
         reason = if (side$status == "reached") "level" else side$reason)
  })
}

# Whether the refits at rows of a walk's points converged (a walk saved
# before they were marked: by their codes).
is_converged <- function(points, rows) {
  if (is.null(points$converged)) {
    code <- points$convergence[rows]
    return(is.na(code) | code == 0L)
  }
  points$converged[rows]
}
