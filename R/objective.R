# The objective of a fit as one object (see ?trudavex_objective): the
# negative log-likelihood of a prepared series over its estimated elements,
# with its exact gradient and its Hessian. trudavex_objective() checks and
# prepares the data once and hands the series to objective_functions(),
# which every fit, every profile point and every joint series builds its
# objective with, so that a user's optimiser and the package's own evaluate
# the same function by the same code.

trudavex_objective <- function(observed, times, multiplier = 1L,
                               retention = 0L, rateTerm = FALSE, data = NULL,
                               fixed = NULL) {
  columns <- data_columns(list(observed = substitute(observed),
                               times = substitute(times),
                               multiplier = substitute(multiplier),
                               retention = substitute(retention)),
                          data, parent.frame())
  prepared <- prepare_fit(columns, rateTerm, NULL, fixed)
  objective_functions(prepared$series, prepared$start, prepared$free)
}

# The objective of series over the elements free of the whole unbounded
# vector x (named, in the entry points' order), the others held at their
# values in x. No argument is checked here: series comes from
# likelihood_series() and x and free from the fit that asks.
#
# For users (and the fits' own minimiser):
#   par   the estimated elements of x, named on the unbounded scale: the
#         default start of trudavex_objective()
#   fn    the negative log-likelihood at par (Inf where the model is
#         undefined): one .Call, nothing else but filling in the fixed
#         elements and the check of par
#   gr    its exact gradient, named like par (NA where undefined)
#   he    its exact Hessian, named like par (NA where undefined)
# Each takes a numeric par of the length of par, and is (Inf, NA, NA)
# where an element is NA or infinite.
#   full  the whole unbounded vector at par
# For minimise() and the Hessian:
#   evaluate(theta)  value and gradient together, the last one kept: nlminb
#                    asks for the gradient where it has just had the value
#   value, gradient  evaluate()'s parts, for nlminb (Inf where undefined;
#                    a gradient that cannot be had is 0 there, so that
#                    nlminb steps back instead of stopping with an error)
#   hessian(theta, move)  the Hessian over the elements move of theta
#   count()          the evaluations made so far
objective_functions <- function(series, x, free) {
  force(series)
  at <- which(free)
  par <- x[at]
  labels <- names(par)
  size <- length(at)
  # par as a double vector, or an error naming the length the functions
  # take. An element NA or infinite is no point of the unbounded scale
  # (an infinite one is a bound of its constant's range, where the model's
  # limit is no value of the likelihood): the functions give their
  # undefined values there.
  par_of <- function(par) {
    if (!is.numeric(par) || is.object(par))
      fail("'par' must be a numeric vector of %d elements (%s), not %s",
           size, paste(labels, collapse = ", "),
           if (is.null(par)) "NULL"
           else sprintf("of class '%s'", class(par)[1]))
    if (length(par) != size)
      fail("'par' has %d elements, but the objective takes %d (%s)",
           length(par), size, paste(labels, collapse = ", "))
    storage.mode(par) <- "double"
    par
  }
  native <- series$native
  valueRoutine <- C_seriesLoglik  # see series_loglik()
  gradientRoutine <- C_seriesLoglikGradient
  # With nothing held, par is the whole vector: fn is then the bare call.
  whole <- length(at) == length(x)
  full <- if (whole) function(par) par
          else function(par) {
            x[at] <- par
            x
          }
  # Without names, filling in the held elements copies 8 bytes each.
  base <- unname(x)
  # The common case (a double vector of the right length, every element
  # finite) costs one condition of primitives, with no allocation; its sum
  # is finite unless an element is not (or the sum overflows, which the
  # exact check then clears).
  fn <- if (whole) function(par) {
          if (!is.double(par) || length(par) != size ||
              !is.finite(sum(par))) {
            par <- par_of(par)
            if (!all(is.finite(par))) return(Inf)
          }
          -.Call(valueRoutine, native, par)
        }
        else function(par) {
          if (!is.double(par) || length(par) != size ||
              !is.finite(sum(par))) {
            par <- par_of(par)
            if (!all(is.finite(par))) return(Inf)
          }
          base[at] <- par
          -.Call(valueRoutine, native, base)
        }
  gr <- function(par) {
    par <- par_of(par)
    g <- if (all(is.finite(par)))
      -attr(.Call(gradientRoutine, native, full(par)), "gradient")[at]
    else rep(NA_real_, size)
    names(g) <- labels
    g
  }

  last <- list(theta = NULL)
  count <- 0L
  evaluate <- function(theta) {
    if (identical(theta, last$theta)) return(last)
    value <- .Call(gradientRoutine, native, full(theta))
    count <<- count + 1L
    last <<- list(theta = theta,
                  value = if (is.finite(value)) -as.vector(value) else Inf,
                  gradient = -attr(value, "gradient")[at])
    last
  }
  # The exact Hessian over the elements move of theta.
  hessian <- function(theta, move = rep(TRUE, length(theta))) {
    used <- logical(length(x))
    used[at[move]] <- TRUE
    series_hessian(series, full(theta), used)
  }
  self <- structure(list(
    par = par, fn = fn, gr = gr,
    he = function(par) {
      par <- par_of(par)
      h <- if (all(is.finite(par)) && evaluate(par)$value < Inf)
        hessian(par)
      else matrix(NA_real_, size, size)
      dimnames(h) <- list(labels, labels)
      h
    },
    full = full, evaluate = evaluate,
    value = function(theta) evaluate(theta)$value,
    gradient = function(theta) {
      g <- evaluate(theta)$gradient
      g[!is.finite(g)] <- 0
      g
    },
    hessian = hessian, count = function() count,
    series = series, free = free),
    class = "trudavex_objective")
  self
}

print.trudavex_objective <- function(x, ...) {
  no_dots(...)
  held <- names(x$free)[!x$free]
  cat(sprintf(paste0("Negative log-likelihood of %d observed values in %d ",
                     "estimated elements: $fn, $gr (exact), $he; start $par\n"),
              length(x$series$observed), length(x$par)))
  cat(sprintf("  %s\n", paste(names(x$par), collapse = ", ")))
  if (length(held)) {
    fixed <- x$full(x$par)[held]
    cat(sprintf("Fixed (unbounded): %s\n",
                paste(held, "=", format(fixed, digits = 6), collapse = ", ")))
  }
  invisible(x)
}
