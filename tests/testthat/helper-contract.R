# The calling contract of the entry points, stated independently of the
# library: which arguments of a call break it.

entry_args <- function(case) {
  list(params = case$params, obsTimes = case$obsTimes,
       multiplierIndex = case$multiplierIndex, multiplierCount = case$nM,
       retentionIndex = case$retentionIndex, retentionCount = case$nR,
       obsCount = case$n)
}

call_with <- function(args, rateTerm = FALSE) {
  do.call(.Call, c(list(if (rateTerm) "C_TrudavexWOt" else "C_Trudavex"),
                   unname(args), list(PACKAGE = "TrudavexT")))
}

# Names of the arguments that break the contract; empty for a valid call.
contract_breaches <- function(args) {
  valid_count <- function(x) is.integer(x) && length(x) >= 1 &&
    !is.na(x[1]) && x[1] >= 0
  bad <- c(params = !is.double(args$params),
           obsTimes = !is.double(args$obsTimes),
           multiplierIndex = !is.integer(args$multiplierIndex),
           multiplierCount = !valid_count(args$multiplierCount),
           retentionIndex = !is.integer(args$retentionIndex),
           retentionCount = !valid_count(args$retentionCount),
           obsCount = !valid_count(args$obsCount))
  if (any(bad[c("multiplierCount", "retentionCount", "obsCount")]))
    return(names(bad)[bad])
  n <- as.numeric(args$obsCount[1])
  nM <- as.numeric(args$multiplierCount[1])
  nR <- as.numeric(args$retentionCount[1])
  short <- function(x) length(x) < n
  bad["params"] <- bad["params"] || length(args$params) < 6 + nR + nM
  for (k in c("obsTimes", "multiplierIndex", "retentionIndex"))
    bad[k] <- bad[k] || short(args[[k]])
  if (!bad["multiplierIndex"])
    bad["multiplierIndex"] <- any(args$multiplierIndex[seq_len(n)] > nM + 1,
                                  na.rm = TRUE)
  if (!bad["retentionIndex"])
    bad["retentionIndex"] <- any(args$retentionIndex[seq_len(n)] > nR,
                                 na.rm = TRUE)
  names(bad)[bad]
}

# The argument an error message names: the quoted word it starts with.
named_argument <- function(message) sub("^'([A-Za-z]+)'.*$", "\\1", message)

# One randomly broken (or not) set of arguments built from a valid case.
random_breakage <- function(args) {
  n <- args$obsCount
  pick <- function(x) sample(x, 1)
  wrong_type <- function(x) {
    pick(list(NULL, as.character(x), is.na(x), as.list(x),
              if (is.double(x)) as.integer(x) else as.double(x)))
  }
  switch(pick(1:12),
    { k <- pick(names(args)); args[[k]] <- wrong_type(args[[k]]) },
    { k <- pick(c("params", "obsTimes", "multiplierIndex", "retentionIndex"))
      if (length(args[[k]])) args[[k]] <- args[[k]][-pick(seq_along(args[[k]]))] },
    if (n > 0) args$multiplierIndex[pick(seq_len(n))] <-
      args$multiplierCount + pick(1:3),
    if (n > 0) args$retentionIndex[pick(seq_len(n))] <-
      args$retentionCount + pick(1:3),
    if (n > 0) args[[pick(c("multiplierIndex", "retentionIndex"))]][
      pick(seq_len(n))] <- pick(c(NA, -1L, -.Machine$integer.max)),
    { k <- pick(c("multiplierCount", "retentionCount", "obsCount"))
      args[[k]] <- pick(list(NA_integer_, -1L, integer(0),
                             .Machine$integer.max, args[[k]] + 1L)) },
    args$params[pick(seq_along(args$params))] <- pick(c(NaN, Inf, -Inf, 800)),
    if (n > 0) args$obsTimes[pick(seq_len(n))] <- pick(c(NaN, Inf, -Inf)),
    { args$obsCount <- 0L },
    { args$obsCount <- args$obsCount - 1L },
    { k <- pick(c("multiplierIndex", "retentionIndex", "obsTimes"))
      args[[k]] <- c(args[[k]], args[[k]]) },
    NULL)
  args
}

# Makes `calls` random calls, broken or not, through both entry points.
# Each must give a bare matrix of the right shape exactly when the contract
# holds,
# and otherwise an error naming a broken argument. Returns the tallies and
# the first few disagreements.
# Cases with up to max_n observations and max_table entries a table; longer
# vectors sit in their own heap blocks, where a memory checker sees their
# ends.
run_random_calls <- function(calls, seed, max_n = 12, max_table = 3) {
  set.seed(seed)
  tally <- c(matrices = 0, errors = 0, wrong = 0)
  wrong <- list()
  for (i in seq_len(calls)) {
    case <- random_case(sample(0:max_n, 1), sample(0:max_table, 1),
                        sample(0:max_table, 1))
    args <- entry_args(case)
    if (stats::runif(1) < 0.8) args <- random_breakage(args)
    rateTerm <- i %% 2 == 0
    breaches <- contract_breaches(args)
    result <- tryCatch(call_with(args, rateTerm),
                       error = function(e) e)
    ok <- if (inherits(result, "error")) {
      tally["errors"] <- tally["errors"] + 1
      named_argument(conditionMessage(result)) %in% breaches
    } else {
      tally["matrices"] <- tally["matrices"] + 1
      length(breaches) == 0 && is.double(result) &&
        identical(dim(result),
                  c(args$obsCount, length(entry_columns(rateTerm)))) &&
        is.null(dimnames(result))
    }
    if (!ok) {
      tally["wrong"] <- tally["wrong"] + 1
      if (length(wrong) < 5)
        wrong[[length(wrong) + 1]] <- list(args = args, result = result,
                                           breaches = breaches)
    }
  }
  list(tally = tally, wrong = wrong)
}
