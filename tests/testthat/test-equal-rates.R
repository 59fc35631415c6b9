# memory-check: compiled paths
# Where firstRate and secondRate are within 1e-2 of each other the fit
# library evaluates the model by a form without 1 / (k1 - k2)
# (src/fit/equal_rates.h): accurate and smooth through equality, where the
# entry points' values are noise (and NaN at equality itself).

# A case whose rates lie a relative separation apart (secondRate below
# firstRate for a positive separation), both variants, with values
# simulated at rates 1e-2 apart.
near_equal_case <- function(separation, rateTerm, n = 60, seed = 11) {
  case <- native_series_case(n, with_constants(firstRate = 0.3,
                                               secondRate = 0.297),
                             rateTerm = rateTerm, seed = seed)
  case$x[3] <- case$x[2] + log1p(-separation)
  case
}

near_equal_cases <- keeping_random_state(list(
  "1e-5 apart" = near_equal_case(1e-5, FALSE),
  "1e-9 apart, rate term" = near_equal_case(1e-9, TRUE),
  "equal" = near_equal_case(0, FALSE),
  "equal, rate term" = near_equal_case(0, TRUE),
  "secondRate 1e-7 above, rate term" = near_equal_case(-1e-7, TRUE),
  "5e-3 apart, 129 rows" = near_equal_case(5e-3, FALSE, n = 129)))

# The moments the fit library computes for a case at x.
native_moments <- function(case, x)
  .Call(TrudavexT:::C_seriesMoments, case$series$native, x)

reference_moments <- function(case, x)
  reference_near_equal(x, case$times, case$multiplier, case$nM,
                       case$retention, case$nR, length(case$times),
                       case$rateTerm)

test_that("near equal rates the moments are the accurate reference's", {
  for (name in names(near_equal_cases)) {
    case <- near_equal_cases[[name]]
    expect_equal(native_moments(case, case$x), reference_moments(case, case$x),
                 tolerance = 1e-12, ignore_attr = TRUE, label = name)
  }
  # The entry points' own form is noise there: 1e-9 apart it is off by
  # more than 1e-9, and at equality it is NaN.
  case <- near_equal_cases[["1e-9 apart, rate term"]]
  entry <- .Call("C_TrudavexWOt", case$x, case$series$times,
                 case$series$multiplier, case$nM, case$series$retention,
                 case$nR, case$series$n, PACKAGE = "TrudavexT")[, c(1, 9)]
  expect_gt(max(abs(entry / reference_moments(case, case$x) - 1)), 1e-9)
})

test_that("near equal rates the derivatives are those of the value", {
  # Steps of 1e-4 on the unbounded scale keep the rates within the band.
  for (name in names(near_equal_cases)) {
    case <- near_equal_cases[[name]]
    set.seed(12)
    directions <- matrix(stats::rnorm(2 * length(case$x)), ncol = 2)
    x <- case$x
    gradient <- exact_gradient(case)(x)
    expect_identical(as.vector(TrudavexT:::series_loglik_gradient(
      case$series, x)), native_value(case)(x))
    expect_derivatives(matrix(gradient),
                       t(richardson_jacobian(native_value(case), x, 1e-4)),
                       label = paste(name, "gradient"))
    expect_derivatives(exact_hessian(case)(x),
                       richardson_jacobian(exact_gradient(case), x, 1e-4),
                       label = paste(name, "Hessian"))
    w <- stats::rnorm(length(x))
    along <- function(e) curvatures(case, directions)(x + e * w)
    expect_derivatives(
      crossprod(w, TrudavexT:::series_loglik_third(case$series, x,
                                                  directions)),
      t(richardson_jacobian(along, 0, 1e-4)), label = paste(name, "third"))
  }
})

test_that("the value and its derivatives are continuous at the band's edge", {
  for (rateTerm in c(FALSE, TRUE)) {
    # secondRate a few units in the last place of its element either side
    # of 1e-2 below firstRate.
    edge <- near_equal_case(1e-2, rateTerm)
    sides <- lapply(c(inside = 1, outside = -1), function(side) {
      case <- edge
      case$x[3] <- edge$x[3] + side * abs(edge$x[3]) * 8 * .Machine$double.eps
      case
    })
    entry <- lapply(sides, function(case)
      .Call(if (rateTerm) "C_TrudavexWOt" else "C_Trudavex", case$x,
            case$series$times, case$series$multiplier, case$nM,
            case$series$retention, case$nR, case$series$n,
            PACKAGE = "TrudavexT")[, c(1, 9)])
    # Outside the band the moments are the entry points', inside they are
    # not (but agree to rounding).
    expect_identical(native_moments(sides$outside, sides$outside$x),
                     unname(entry$outside))
    expect_false(identical(native_moments(sides$inside, sides$inside$x),
                           unname(entry$inside)))
    expect_equal(native_moments(sides$inside, sides$inside$x),
                 unname(entry$inside), tolerance = 1e-13)
    at <- lapply(sides, function(case)
      TrudavexT:::series_loglik_hessian(case$series, case$x))
    expect_equal(as.vector(at$inside), as.vector(at$outside),
                 tolerance = 1e-13)
    expect_equal(attr(at$inside, "gradient"), attr(at$outside, "gradient"),
                 tolerance = 1e-11)
    expect_equal(attr(at$inside, "hessian"), attr(at$outside, "hessian"),
                 tolerance = 1e-10)
  }
})
