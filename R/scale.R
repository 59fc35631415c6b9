# The two scales of the model's constants, in one place. The entry points
# take an unbounded vector: log c for each positive constant c, log(-log f)
# for each fraction f (the retentions). Everything else in the package
# (trudavex_params(), trudavex_constants(), start, fixed, coef(), vcov()'s
# delta method, confint()'s endpoints, profiles) goes through the functions
# below, so the transform and the names are written once.
#
# A constant has a natural name ("timeOffset", "retentionTable1") and an
# unbounded name, the natural one inside its transform
# ("log(timeOffset)", "log(-log(retentionTable1))").

constant_names <- c("timeOffset", "firstRate", "secondRate",
                    "defaultRetention", "productionScale", "dispersion")

# The natural name of each constant, in the vector's order: the six
# scalars, retentionTable1 .. nR, multiplierTable1 .. nM.
natural_names <- function(multiplierCount, retentionCount)
  c(constant_names,
    sprintf("retentionTable%d", seq_len(retentionCount)),
    sprintf("multiplierTable%d", seq_len(multiplierCount)))

# TRUE for the constants that are fractions (log(-log f) scale).
is_fraction_name <- function(natural)
  natural == "defaultRetention" | startsWith(natural, "retentionTable")

unbounded_names <- function(natural)
  ifelse(is_fraction_name(natural), sprintf("log(-log(%s))", natural),
         sprintf("log(%s)", natural))

# "log(-log(retentionTable1))" -> "retentionTable1"; the inverse of
# unbounded_names().
natural_names_of <- function(unbounded)
  sub("^log\\((-log\\()?([^()]*)\\)?\\)$", "\\2", unbounded)

parameter_names <- function(multiplierCount, retentionCount)
  unbounded_names(natural_names(multiplierCount, retentionCount))

retention_prefix <- "log(-log(retentionTable"
multiplier_prefix <- "log(multiplierTable"

# Natural values to unbounded ones, element by element: log(c), and
# log(-log(f)) for a fraction. The library decodes exactly the inverse
# (exp, exp(-exp(.))), so the grouping must stay as written.
to_unbounded <- function(value, natural) {
  fraction <- is_fraction_name(natural)
  out <- log(value)
  out[fraction] <- log(-log(value[fraction]))
  correlation <- is_correlation_name(natural)
  out[correlation] <- atanh(value[correlation])
  out
}

# TRUE for a population fit's correlations ("cor(a,b)"), whose unbounded
# value is atanh(cor); an SD ("sd(a)") is a positive constant.
is_correlation_name <- function(natural) startsWith(natural, "cor(")

# Unbounded values to natural ones, named by the natural names: exp(x), or
# exp(-exp(x)) for a fraction, as the library decodes them.
to_natural <- function(x, natural) {
  fraction <- is_fraction_name(natural)
  out <- exp(x)
  out[fraction] <- exp(-exp(x[fraction]))
  correlation <- is_correlation_name(natural)
  out[correlation] <- tanh(x[correlation])
  stats::setNames(out, natural)
}

# The derivative of the natural value with respect to the unbounded one: c
# for a positive constant c, f log f for a fraction f (the delta method's
# Jacobian, which is diagonal).
natural_slope <- function(x, natural) {
  value <- unname(to_natural(x, natural))
  fraction <- is_fraction_name(natural)
  value[fraction] <- value[fraction] * log(value[fraction])
  correlation <- is_correlation_name(natural)
  value[correlation] <- 1 - value[correlation]^2
  value
}

# Whether each natural value lies in the domain of its constant: positive
# and finite, and below 1 for a fraction.
in_domain <- function(value, natural)
  is.finite(value) & value > 0 & (!is_fraction_name(natural) | value < 1)

domain_text <- function(natural)
  ifelse(is_fraction_name(natural), "strictly between 0 and 1", "positive")

# The estimated elements of a fit: their unbounded values, named on the
# unbounded scale, and their natural names. Every method that works on the
# free constants takes them from here.
free_coefficients <- function(object) {
  unbounded <- object$coefficients[object$free]
  list(unbounded = unbounded, natural = natural_names_of(names(unbounded)))
}
