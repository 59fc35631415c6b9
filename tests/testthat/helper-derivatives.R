# Derivatives by Richardson extrapolation of central differences: with
# D(h) = (f(x + h e_j) - f(x - h e_j)) / (2 h), whose error is a series in
# h^2, two rounds of extrapolation over h, h/2, h/4 leave an error of order
# h^6.
richardson_gradient <- function(f, x, h = 1e-3) {
  vapply(seq_along(x), function(j) {
    central <- function(h) {
      step <- replace(numeric(length(x)), j, h)
      (f(x + step) - f(x - step)) / (2 * h)
    }
    d <- vapply(h / c(1, 2, 4), central, 0)
    r <- (4 * d[-1] - d[-3]) / 3
    (16 * r[2] - r[1]) / 15
  }, 0)
}

# Each element of gradient within tolerance of the extrapolated differences
# of f, relative to the larger of that element and floor (the size of a
# derivative that counts as 0).
expect_gradient <- function(gradient, f, x, tolerance = 1e-6, floor = 1,
                            label = "gradient") {
  numeric_gradient <- richardson_gradient(f, x)
  error <- abs(gradient - numeric_gradient) /
    pmax(abs(numeric_gradient), floor)
  worst <- which.max(error)
  expect(length(gradient) == length(x) && all(is.finite(error)) &&
           max(error) <= tolerance,
         sprintf(paste0("%s: element %d is %.10g, but the differences give ",
                        "%.10g (relative error %.2g)"), label, worst,
                 gradient[worst], numeric_gradient[worst], error[worst]))
  invisible(gradient)
}
