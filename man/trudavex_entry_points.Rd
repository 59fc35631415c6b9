\name{trudavex_entry_points}
\alias{trudavex_entry_points}
\alias{C_Trudavex}
\alias{C_TrudavexWOt}
\title{The compiled entry points and their calling contract}
\description{
  The package's shared library has two \code{.Call} entry points, which
  evaluate the model of \code{\link{trudavex}} for a series of
  observations:
  \describe{
    \item{\code{C_Trudavex}}{returns 15 columns: the means and the variance
      components.}
    \item{\code{C_TrudavexWOt}}{returns 16 columns: the same, plus the
      variance term in the square of the production rate at the
      observation time (\code{rateTerm = TRUE} in \code{trudavex}).}
  }
  Both take the same seven arguments, in this order:
  \preformatted{
.Call("C_Trudavex", params, obsTimes, multiplierIndex, multiplierCount,
      retentionIndex, retentionCount, obsCount, PACKAGE = "TrudavexT")
}
  A direct \code{.Call} must pass exactly these seven arguments. R cannot
  check their number: the entry points are found by name in the shared
  library and are not registered with R, so R does not know how many
  arguments each takes, and a call with fewer or more passes the C code
  a wrong count of arguments; it reads memory that is not an argument and
  may crash the session. The package's own functions always pass seven.

  These names are not R objects exported by the package: they are symbols
  of its shared library, called by name through \code{\link{.Call}} with
  \code{PACKAGE = "TrudavexT"}, and documented here so that
  \code{?C_Trudavex} finds this page. \code{\link{trudavex}} is the same
  call with checked and converted arguments and named columns.
}
\section{Arguments}{
  \describe{
    \item{\code{params}}{double vector of at least
      \code{6 + retentionCount + multiplierCount} values on unbounded
      scales, read by position (names are ignored): \eqn{\log}{log}
      \code{timeOffset}, \eqn{\log}{log} \code{firstRate}, \eqn{\log}{log}
      \code{secondRate}, \eqn{\log(-\log}{log(-log} \code{defaultRetention}),
      \eqn{\log}{log} \code{productionScale}, \eqn{\log}{log}
      \code{dispersion}, then \eqn{\log(-\log f)}{log(-log f)} for each of
      the \code{retentionCount} retention fractions \eqn{f} and
      \eqn{\log m}{log m} for each of the \code{multiplierCount}
      multipliers \eqn{m}: the order of \code{\link{trudavex_params}}.}
    \item{\code{obsTimes}}{double vector of at least \code{obsCount}
      values: the observation times, in the order the observations are
      taken.}
    \item{\code{multiplierIndex}}{integer vector of at least
      \code{obsCount} values, the multiplier category of each observation:
      0 and 1 select the reference multiplier 1, k >= 2 selects
      multiplier k - 1 of the table.}
    \item{\code{multiplierCount}}{integer, the size of the multiplier
      table.}
    \item{\code{retentionIndex}}{integer vector of at least
      \code{obsCount} values, the retention category of each observation:
      0 selects \code{defaultRetention}, k >= 1 selects retention fraction
      k of the table.}
    \item{\code{retentionCount}}{integer, the size of the retention table.}
    \item{\code{obsCount}}{integer, the number n of observations.}
  }
  Table sizes and categories come multiplier first; in \code{params} the
  retention table comes before the multiplier table. Only the first
  element of each count and the first \code{obsCount} elements of each
  per-observation vector are read.
}
\section{Value}{
  A double matrix with \code{obsCount} rows and 15 (\code{C_Trudavex}) or
  16 (\code{C_TrudavexWOt}) columns, without dimnames: the columns of
  \code{\link{trudavex}}'s result, in the same order. With
  \code{obsCount = 0} it has no rows.
}
\section{What the entry points check}{
  Each entry point checks its seven arguments before it allocates anything
  and raises an R error naming the argument that breaks the contract:
  \itemize{
    \item \code{params} and \code{obsTimes} must be double vectors, and
      \code{multiplierIndex} and \code{retentionIndex} integer vectors;
      nothing is coerced, so integer times such as \code{1:3} are an error
      (pass \code{as.double(times)}).
    \item The three counts must be integer vectors whose first element is
      neither \code{NA} nor negative.
    \item \code{params} must hold at least
      \code{6 + retentionCount + multiplierCount} values, and
      \code{obsTimes}, \code{multiplierIndex} and \code{retentionIndex}
      at least \code{obsCount}.
    \item Every multiplier category must be at most
      \code{multiplierCount + 1} and every retention category at most
      \code{retentionCount}; the message gives the first offending
      observation and the largest category allowed.
  }
  Categories at or below the reference category (1 for the multiplier, 0
  for retention), \code{NA} and negative values included, select the
  reference.

  Values are not range-checked: infinities and \code{NaN} in
  \code{params} or \code{obsTimes} flow through the model, times are not
  checked for order, repeated times give \code{NaN} variances as in
  \code{\link{trudavex}}, and equal rates give \code{NaN}. The checks of
  \code{\link{trudavex}} and \code{\link{trudavex_loglik}} are made in R,
  before the call.

  If a lookup table of the parameters cannot be allocated, the call prints
  the console line \code{erreur malloc} and raises an R error
  (\sQuote{cannot allocate the parameter tables}, with the two table
  sizes); nothing is left allocated and the session goes on.
}
\seealso{\code{\link{trudavex}}, \code{\link{trudavex_params}}}
\examples{
p <- trudavex_params(timeOffset = 0.5, firstRate = 0.8, secondRate = 0.05,
                     defaultRetention = 0.6, productionScale = 20,
                     dispersion = 0.3, retentionTable = 0.9,
                     multiplierTable = 1.5)
times <- c(0.5, 1, 2, 3.5, 5)
mult <- factor(c("a", "a", "b", "b", "a"))  # level k: category k
ret <- factor(c("x", "y", "y", "x", "y"))   # level k: category k - 1

out <- .Call("C_Trudavex", unname(p), times, as.integer(mult), 1L,
             as.integer(ret) - 1L, 1L, length(times), PACKAGE = "TrudavexT")
dim(out)
identical(out, unname(trudavex(p, times, mult, ret)))

out16 <- .Call("C_TrudavexWOt", unname(p), times, as.integer(mult), 1L,
               as.integer(ret) - 1L, 1L, length(times),
               PACKAGE = "TrudavexT")
identical(out16, unname(trudavex(p, times, mult, ret, rateTerm = TRUE)))

# An argument that breaks the contract is an error naming it.
try(.Call("C_Trudavex", unname(p), 1:5, as.integer(mult), 1L,
          as.integer(ret) - 1L, 1L, 5L, PACKAGE = "TrudavexT"))
try(.Call("C_Trudavex", unname(p), times, c(1L, 1L, 3L, 1L, 1L), 1L,
          as.integer(ret) - 1L, 1L, 5L, PACKAGE = "TrudavexT"))
}
