# One series' Laplace contribution to a population fit, with its exact
# gradient in everything the population fit estimates.
#
# The series' full unbounded vector x holds its shared, own and fixed
# elements; its random elements (positions 'random', q of them) are
# b = mean + L a, with a standard normal a (Sigma = L L', see
# R/fit-population-covariance.R). With l the log-likelihood of the series,
#
#   f(a) = -l(x with x_random = mean + L a) + a'a / 2,
#
# the contribution (the series' negative log marginal likelihood, in the
# Laplace approximation; the 2 pi of the integral cancels that of the
# normal density) is
#
#   c = f(a^) + log det K / 2,   K = I + L' A L,   A = -d2 l / db db',
#
# at the conditional mode a^ (Newton on the exact gradient of l). In a the
# normal density has no precision to invert, so an SD at 0 (a zero row of
# L) is the limit the likelihood reaches there, not a division by 0.
#
# The gradient follows from the implicit function theorem (the mode moves
# with what c depends on, f is stationary there) and the derivative of the
# log-determinant:
#
#   t_j  = tr(H^-1 d(d2 l / db db') / dx_j),  H^-1 = L K^-1 L',
#          = sum_m d(v_m' (d2 l / dx dx) v_m) / dx_j / kappa_m,
#          v_m = L e_m, (kappa_m, e_m) the eigenpairs of K: one
#          third-derivative contraction per random constant;
#   w    = H^-1 t_R,  omega = K^-1 L' t_R,  u = dl/db at the mode;
#
#   dc/dx_j  = -dl/dx_j - t_j / 2 - (d2 l / dx_j db') w / 2   (shared, own)
#   dc/dmean = -u - t_R / 2 + A w / 2
#   dc/dL    = (dc/dmean) a^' + A L K^-1 - u omega' / 2        (lower part)
#
# The routine is compiled (C_laplaceSeries in src/fit/laplace.cpp): the
# Newton steps take the exact Hessian columns of l at the random
# positions, the gradient one sweep of its third derivatives along the
# v_m (the sweeps of src/fit/derivatives.cpp), with no call back into R.
# The tests keep a transcription of it in plain R, on derivatives by
# differences of the exact gradient, as its reference.
#
# The inner Newton steps stop when half the Newton decrement (what
# another step would gain) is below the tolerance, 1e-24 in
# log-likelihood units unless the caller asks for less. The
# log-determinant, and the gradient, are first order in the mode's error,
# which is about the square root of the decrement: a decrement of 1e-15
# leaves 1e-8 in the contribution, so the mode is taken to rounding level.
# They stop too where the decrement is below 1e-12 and no longer falls as
# Newton's does (the level of rounding), and after the call's most steps.

# The Hessian by central differences of an exact gradient, where no exact
# routine gives it: a population fit's own constants (each series'
# inner problem and its final blocks, R/fit-population-series.R), whose
# contributions have an exact gradient but whose second derivatives
# would need the likelihood's fourth. Single and joint fits take the
# exact Hessian (series_hessian()); the outer problem differences its
# gradient forward in one round over the series (population_curvature()).
#
# gradients_at(points) gives the gradient at each of a list of points
# (vectors like x), one column each, NA throughout where it cannot be
# had. Column k differences it along x[at[k]], with a step of step
# relative to the size of that element, NaN where either side is
# undefined. The result is the symmetric part of those columns.
#
# Central steps of hessian_step: the curvature changes fast in some
# constants (log secondRate: a step of 3e-4 leaves 6e-7 of relative error
# in the Hessian), so the step is smaller than the 1e-4 the forward
# differences of the outer problem take (curvature_step), whose errors
# do not reach the value.
hessian_step <- 1e-5

difference_hessian <- function(gradients_at, x, at, step) {
  if (!length(at)) return(matrix(0, 0L, 0L))
  k <- seq_along(at)
  h <- step * pmax(1, abs(x[at]))
  point <- function(k, sign) replace(x, at[k], x[[at[k]]] + sign * h[k])
  # The steps as the points hold them.
  span <- (x[at] + h) - (x[at] - h)
  # One column a point, whatever the length of the gradient.
  g <- matrix(gradients_at(c(lapply(k, point, sign = 1),
                             lapply(k, point, sign = -1))),
              ncol = 2L * length(at))
  ahead <- g[, k, drop = FALSE]
  behind <- g[, length(at) + k, drop = FALSE]
  columns <- (ahead - behind) / rep(span, each = nrow(g))
  undefined <- function(g) !is.finite(colSums(g))
  columns[, undefined(ahead) | undefined(behind)] <- NaN
  (columns + t(columns)) / 2
}

# The contribution of one series and its gradient.
#
# Arguments:
#   series   a prepared series (likelihood_series())
#   x        its full unbounded vector in the entry points' order; the
#            elements at 'random' are ignored
#   random   the positions of the random constants in x (q of them)
#   mean     their population mean, unbounded scale (q)
#   factor   L, lower triangular q x q, Sigma = L L' (covariance_factor());
#            what lies above its diagonal is not read
#   mode     the random values to warm-start from (q), or NULL (the mean)
#   details  TRUE to add what standard errors need (below)
#   gradient FALSE for the value alone (no third derivatives): a probe
#   from     the predictor of an earlier call (its result's 'predictor'),
#            or NULL: the mode it predicts here, to first order in the
#            change of x, mean and factor, is another warm start (the
#            better of the two, and of the mean, is taken)
#   steps, tolerance  the most Newton steps, and the tolerance of half
#            their decrement (below)
#
# Value, a list:
#   value           c; Inf where the model is undefined at the mode or K is
#                   not positive definite
#   loglik          l at the mode
#   mode            b^ = mean + L a^ (q); standardised: a^
#   gradient        dc/dx (length(x); NA at 'random', and throughout
#                   without the gradient)
#   meanGradient    dc/dmean (q)
#   factorGradient  dc/dL (q x q, 0 above the diagonal)
#   decrement       half the Newton decrement at the mode; steps, converged
#   evaluations     passes over the series: values (line search, warm
#                   start) and sweeps of derivatives
#   predictor       with the gradient: the arguments, the mode and its
#                   derivatives in them, for the warm start of the next
#                   call (one double vector); NULL where value is Inf
# and with details (NULL where value is Inf):
#   covariance      H^-1 = L K^-1 L': the conditional covariance of b
#   curvature       eigenvalues of K
#   modeJacobian    list(x = d b^ / dx (q x length(x)), mean = d b^ / dmean
#                   (q x q), factor = d b^ / dL (q x q x q, [, a, b] the
#                   derivative in L_ab))
laplace_series <- function(series, x, random, mean, factor, mode = NULL,
                           details = FALSE, gradient = TRUE, from = NULL,
                           steps = 50L, tolerance = 1e-24) {
  routine <- C_laplaceSeries  # see series_loglik()
  .Call(routine, series$native, x, as.integer(random), mean, factor, mode,
        from, c(if (isTRUE(details)) 2 else if (isTRUE(gradient)) 1 else 0,
                steps, tolerance))
}
