# The R interface: coerces and checks what users pass, calls an entry point,
# and names what comes back.

constant_names <- c("timeOffset", "firstRate", "secondRate",
                    "defaultRetention", "productionScale", "dispersion")

result_columns <- c("output", "fractionFirst", "fractionSecond",
                    "fractionThird", "produced", "retained",
                    "proportionalVariance", "propagatedVariance",
                    "totalVariance", "partitionVariance", "multiplier",
                    "meanSecondFraction", "multiplierVariance",
                    "productionVariance", "carriedVariance", "rateVariance")

# Evaluates the model at a series of observations; see ?trudavex.
trudavex <- function(params, times, multiplier = 1L, retention = 0L,
                     multiplierCount = NULL, retentionCount = NULL,
                     rateTerm = FALSE) {
  args <- trudavex_arguments(params, times, multiplier, retention,
                             multiplierCount, retentionCount, rateTerm)
  out <- if (args$rateTerm)
    .Call(C_TrudavexWOt, args$params, args$times, args$multiplier,
          args$multiplierCount, args$retention, args$retentionCount, args$n)
  else
    .Call(C_Trudavex, args$params, args$times, args$multiplier,
          args$multiplierCount, args$retention, args$retentionCount, args$n)
  colnames(out) <- result_columns[seq_len(ncol(out))]
  out
}

# Coerces and checks the arguments of trudavex() into what the entry points
# take.
trudavex_arguments <- function(params, times, multiplier, retention,
                               multiplierCount, retentionCount, rateTerm) {
  if (!is.numeric(params) || is.object(params))
    stop("'params' must be a numeric vector", call. = FALSE)
  if (!is.numeric(times) || is.object(times))
    stop("'times' must be a numeric vector", call. = FALSE)
  if (!is.logical(rateTerm) || length(rateTerm) != 1L || is.na(rateTerm))
    stop("'rateTerm' must be TRUE or FALSE", call. = FALSE)
  n <- length(times)
  if (n > .Machine$integer.max %/% 16L)
    stop("'times' has more observations than one call can take", call. = FALSE)

  multiplierCount <- table_size(multiplierCount, "multiplierCount", params,
                                "multiplierTable", multiplier, 1L)
  retentionCount <- table_size(retentionCount, "retentionCount", params,
                               "retentionTable", retention, 1L)
  needed <- 6 + retentionCount + multiplierCount
  if (length(params) != needed)
    stop(sprintf(paste0("'params' has %d elements, but 'retentionCount' = %d ",
                        "and 'multiplierCount' = %d need 6 + %d + %d = %d"),
                 length(params), retentionCount, multiplierCount,
                 retentionCount, multiplierCount, needed), call. = FALSE)

  list(params = as.double(params), times = as.double(times),
       multiplier = categories(multiplier, "multiplier", n, 0L,
                               multiplierCount + 1L, 0L),
       retention = categories(retention, "retention", n, 0L,
                              retentionCount, 1L),
       multiplierCount = multiplierCount, retentionCount = retentionCount,
       n = as.integer(n), rateTerm = rateTerm)
}

# A table size: as given, else the number of table entries named in params,
# else one less than the levels of a factor of categories, else 0.
table_size <- function(size, name, params, entry, cats, reference_levels) {
  if (is.null(size)) {
    named <- grepl(paste0("^", entry, "[0-9]+$"), names(params))
    size <- if (any(named)) sum(named)
            else if (is.factor(cats)) nlevels(cats) - reference_levels
            else 0L
  }
  if (!is.numeric(size) || length(size) != 1L || is.na(size) || size < 0 ||
      size != round(size) || size > .Machine$integer.max - 7L)
    stop(sprintf("'%s' must be a single whole number, 0 or more", name),
         call. = FALSE)
  as.integer(size)
}

# Category codes for the entry points, from lowest to highest. A factor's
# first level is the reference and level k selects table entry k - 1: its
# codes are shifted down by factor_offset.
categories <- function(x, name, n, lowest, highest, factor_offset) {
  if (is.factor(x)) {
    if (nlevels(x) - factor_offset > highest)
      stop(sprintf("'%s' has %d levels, but the table sizes allow %d",
                   name, nlevels(x), highest + factor_offset), call. = FALSE)
    x <- as.integer(x) - factor_offset
  } else if (!is.numeric(x) || is.object(x)) {
    stop(sprintf("'%s' must be a factor or a vector of whole numbers", name),
         call. = FALSE)
  }
  if (anyNA(x))
    stop(sprintf("'%s' must not contain missing values", name), call. = FALSE)
  if (any(x != round(x)))
    stop(sprintf("'%s' must hold whole numbers", name), call. = FALSE)
  bad <- which(x < lowest | x > highest)
  if (length(bad))
    stop(sprintf("'%s'[%d] is %s, outside the categories %d to %d",
                 name, bad[1], format(x[bad[1]]), lowest, highest),
         call. = FALSE)
  if (length(x) == 1L) x <- rep(x, n)
  if (length(x) != n)
    stop(sprintf("'%s' has length %d, but 'times' has %d observations",
                 name, length(x), n), call. = FALSE)
  as.integer(x)
}
