# The standard error of the model's output at each row of a schedule by the
# delta method, from central differences of trudavex() (a step h of its own,
# unlike the fits') in the elements named of the unbounded vector x, with
# their covariance v (in that order): what predictions' bands are checked
# against.
output_se_by_differences <- function(x, schedule, elements, v, h = 1e-4) {
  output <- function(y) trudavex(y, schedule$time, schedule$multiplier,
                                 schedule$retention)[, "output"]
  jacobian <- vapply(elements, function(k) {
    up <- down <- x
    up[k] <- x[k] + h
    down[k] <- x[k] - h
    (output(up) - output(down)) / (2 * h)
  }, numeric(nrow(schedule)))
  unname(sqrt(rowSums((jacobian %*% v) * jacobian)))
}
