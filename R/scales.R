# Between the model's constants on their natural scale and the unbounded
# parameter vector the entry points take: log c for each positive constant c,
# log(-log f) for each fraction f.

trudavex_params <- function(timeOffset, firstRate, secondRate,
                            defaultRetention, productionScale, dispersion,
                            retentionTable = numeric(0),
                            multiplierTable = numeric(0)) {
  positive <- list(timeOffset = timeOffset, firstRate = firstRate,
                   secondRate = secondRate, productionScale = productionScale,
                   dispersion = dispersion)
  for (name in names(positive)) {
    x <- positive[[name]]
    if (!is.numeric(x) || length(x) != 1L || !is.finite(x) || x <= 0)
      stop(sprintf("'%s' must be a single positive number", name),
           call. = FALSE)
  }
  if (!is.numeric(defaultRetention) || length(defaultRetention) != 1L ||
      !is_fraction(defaultRetention))
    stop("'defaultRetention' must be a single number strictly between 0 and 1",
         call. = FALSE)
  if (!is.numeric(retentionTable) || !all(is_fraction(retentionTable)))
    stop("'retentionTable' must hold numbers strictly between 0 and 1",
         call. = FALSE)
  if (!is.numeric(multiplierTable) || !all(is.finite(multiplierTable)) ||
      any(multiplierTable <= 0))
    stop("'multiplierTable' must hold positive numbers", call. = FALSE)

  params <- c(log(timeOffset), log(firstRate), log(secondRate),
              log(-log(defaultRetention)), log(productionScale),
              log(dispersion), log(-log(retentionTable)),
              log(multiplierTable))
  names(params) <- c(constant_names,
                     sprintf("retentionTable%d", seq_along(retentionTable)),
                     sprintf("multiplierTable%d", seq_along(multiplierTable)))
  params
}

is_fraction <- function(x) is.finite(x) & x > 0 & x < 1

trudavex_constants <- function(params, retentionCount = NULL,
                               multiplierCount = NULL) {
  if (!is.numeric(params) || length(params) < 6L)
    stop("'params' must be a numeric vector of at least 6 elements",
         call. = FALSE)
  retentionCount <- table_size(retentionCount, "retentionCount", params,
                               "retentionTable", NULL, 1L)
  if (is.null(multiplierCount) &&
      !any(grepl("^multiplierTable[0-9]+$", names(params))))
    multiplierCount <- max(0L, length(params) - 6L - retentionCount)
  multiplierCount <- table_size(multiplierCount, "multiplierCount", params,
                                "multiplierTable", NULL, 1L)
  if (length(params) != 6 + retentionCount + multiplierCount)
    stop(sprintf(paste0("'params' has %d elements, but 'retentionCount' = %d ",
                        "and 'multiplierCount' = %d need %d"),
                 length(params), retentionCount, multiplierCount,
                 6 + retentionCount + multiplierCount), call. = FALSE)
  x <- unname(as.double(params))
  # Decoded as the library decodes: exp, and exp(-exp(.)) for fractions.
  multiplierTable <- exp(x[6 + retentionCount + seq_len(multiplierCount)])
  maxMultiplier <- 1.0
  for (m in multiplierTable) if (isTRUE(m > maxMultiplier)) maxMultiplier <- m
  list(timeOffset = exp(x[1]), firstRate = exp(x[2]), secondRate = exp(x[3]),
       defaultRetention = exp(-exp(x[4])), productionScale = exp(x[5]),
       dispersion = exp(x[6]),
       retentionTable = exp(-exp(x[6 + seq_len(retentionCount)])),
       multiplierTable = multiplierTable, maxMultiplier = maxMultiplier)
}
