# trudavex_params() and trudavex_constants(): between the model's constants
# on their natural scale and the unbounded parameter vector the entry points
# take (see R/scale.R). The names of the vector spell the scale.

trudavex_params <- function(timeOffset, firstRate, secondRate,
                            defaultRetention, productionScale, dispersion,
                            retentionTable = numeric(0),
                            multiplierTable = numeric(0)) {
  scalars <- list(timeOffset = timeOffset, firstRate = firstRate,
                  secondRate = secondRate, defaultRetention = defaultRetention,
                  productionScale = productionScale, dispersion = dispersion)
  check_scalar <- function(name) {
    x <- scalars[[name]]
    if (!is.numeric(x) || length(x) != 1L || !in_domain(x, name))
      fail("'%s' must be a single %s", name,
           if (is_fraction_name(name)) "number strictly between 0 and 1"
           else "positive number")
  }
  for (name in setdiff(constant_names, "defaultRetention")) check_scalar(name)
  if (firstRate == secondRate)
    fail("'firstRate' and 'secondRate' are both %s: the model is undefined at equal rates",
         format(firstRate, digits = 15))
  check_scalar("defaultRetention")
  check_table(retentionTable, "retentionTable")
  check_table(multiplierTable, "multiplierTable")

  natural <- natural_names(length(multiplierTable), length(retentionTable))
  params <- to_unbounded(c(timeOffset, firstRate, secondRate,
                           defaultRetention, productionScale, dispersion,
                           retentionTable, multiplierTable), natural)
  names(params) <- unbounded_names(natural)
  params
}

check_table <- function(x, name) {
  if (!is.numeric(x) || is.object(x))
    fail("'%s' must be a numeric vector", name)
  bad <- which(!in_domain(x, name))
  if (length(bad))
    fail("%s, but its entries must be %s", element(name, bad[1], x[bad[1]]),
         domain_text(name))
}

trudavex_constants <- function(params, multiplierCount = NULL,
                               retentionCount = NULL) {
  x <- parameter_vector(params, multiplierCount, retentionCount)
  nR <- attr(x, "retentionCount")
  nM <- attr(x, "multiplierCount")
  # Decoded as the library decodes: exp, and exp(-exp(.)) for fractions.
  value <- unname(to_natural(as.vector(x), natural_names(nM, nR)))
  multiplierTable <- value[6 + nR + seq_len(nM)]
  maxMultiplier <- 1.0
  for (m in multiplierTable) if (isTRUE(m > maxMultiplier)) maxMultiplier <- m
  list(timeOffset = value[1], firstRate = value[2], secondRate = value[3],
       defaultRetention = value[4], productionScale = value[5],
       dispersion = value[6], retentionTable = value[6 + seq_len(nR)],
       multiplierTable = multiplierTable, maxMultiplier = maxMultiplier)
}

# The parameter vector in the entry points' order, unnamed double, with the
# table sizes as attributes "multiplierCount" and "retentionCount".
#
# A named vector is matched by name, in any order; explicit sizes must then
# agree with the names. An unnamed vector needs both sizes. The result has
# the attribute "order" too: NULL when params is already in order, else the
# permutation that puts it in order.
parameter_vector <- function(params, multiplierCount, retentionCount) {
  if (!is.numeric(params) || is.object(params))
    fail("'params' must be a numeric vector")
  if (!is.null(multiplierCount))
    multiplierCount <- table_size(multiplierCount, "multiplierCount")
  if (!is.null(retentionCount))
    retentionCount <- table_size(retentionCount, "retentionCount")
  labels <- names(params)
  if (!is.null(labels) && anyNA(labels))
    fail(paste0("'params' has no name at element %d (NA): name every ",
                "element as trudavex_params() does, or none"),
         which(is.na(labels))[1])
  if (is.null(labels)) {
    if (is.null(multiplierCount) || is.null(retentionCount))
      fail(paste0("'params' has no names, so the table sizes cannot be read ",
                  "from it: give both 'multiplierCount' and 'retentionCount'"))
    needed <- 6 + retentionCount + multiplierCount
    if (length(params) != needed)
      fail(paste0("'params' has %d elements, but 'multiplierCount' = %d and ",
                  "'retentionCount' = %d need 6 + %d + %d = %d"),
           length(params), multiplierCount, retentionCount, retentionCount,
           multiplierCount, needed)
    order <- NULL
    nM <- multiplierCount
    nR <- retentionCount
  } else {
    layout <- name_layout(labels)
    nM <- layout$multiplierCount
    nR <- layout$retentionCount
    if (!is.null(multiplierCount) && multiplierCount != nM)
      size_disagrees("multiplierCount", multiplierCount, nM)
    if (!is.null(retentionCount) && retentionCount != nR)
      size_disagrees("retentionCount", retentionCount, nR)
    order <- layout$order
  }
  x <- as.double(ordered_parameters(params, order))  # without names
  attr(x, "multiplierCount") <- nM
  attr(x, "retentionCount") <- nR
  attr(x, "order") <- order
  x
}

# params in the entry points' order, once its layout is known. A double
# vector already in order goes as it is: the entry points read only its
# values, and a copy without its names would cost as much as the checks
# of a short series.
ordered_parameters <- function(params, order) {
  if (!is.null(order)) return(as.double(params)[order])
  if (is.double(params)) params else as.double(params)
}

size_disagrees <- function(name, given, named)
  fail("'%s' is %d, but the names of 'params' give %d table entries", name,
       given, named)

# Reads the table sizes off the names and finds each expected name once.
name_layout <- function(labels) {
  nR <- sum(startsWith(labels, retention_prefix))
  nM <- sum(startsWith(labels, multiplier_prefix))
  expected <- parameter_names(nM, nR)
  position <- match(expected, labels)
  duplicated_names <- unique(labels[duplicated(labels)])
  unknown <- setdiff(labels, expected)
  missing_names <- expected[is.na(position)]
  if (length(duplicated_names) || length(unknown) || length(missing_names)) {
    problems <- c(
      if (length(unknown)) paste("unknown:", quoted(unknown)),
      if (length(missing_names)) paste("missing:", quoted(missing_names)),
      if (length(duplicated_names))
        paste("repeated:", quoted(duplicated_names)))
    fail(paste0("the names of 'params' must be those trudavex_params() ",
                "gives, each once (%s)"), paste(problems, collapse = "; "))
  }
  layout <- list(multiplierCount = nM, retentionCount = nR,
                 order = if (identical(position, seq_along(labels))) NULL
                         else position)
  layout
}

quoted <- function(x) paste0("'", x, "'", collapse = ", ")

table_size <- function(size, name)
  check_count(size, name, 0L, .Machine$integer.max - 7L)
