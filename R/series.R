# A series of observations checked and converted once for the entry points:
# times, the two category codes and the table sizes. trudavex(),
# trudavex_loglik() and the fits all go through series_inputs(); a fit
# keeps the result and evaluates it many times.
#
# Category codes are those of the entry points. Multiplier: 0 and 1 are the
# reference (multiplier 1), k >= 2 selects multiplierTable[k - 1].
# Retention: 0 is defaultRetention, k >= 1 selects retentionTable[k].
# A factor's first level is the reference; its level k selects table entry
# k - 1 of either table. Character vectors become factors first.
#
# Times count from the start of the process: the model shifts them by
# timeOffset > 0, so a time of 0 or more always has a positive shifted
# time, and a negative time (before the process starts) is the only way to
# a shifted time that is not. It is refused here, once per series, which
# spares the evaluations any check.
#
# strict = TRUE is the likelihood's view of the data: observations must not
# share a time or come before the start, every category that selects a
# constant must be used, and two whole-number codes must not select the
# same constant. Otherwise (trudavex(), predictions) those are warnings and
# repeated times pass (their variances are NaN).
series_inputs <- function(times, multiplier, retention, multiplierCount,
                          retentionCount, rateTerm, strict) {
  check_flag(rateTerm, "rateTerm")
  check_times(times, strict)
  n <- length(times)
  list(times = as.double(times),
       multiplier = category_codes(multiplier, "multiplier", n,
                                   multiplierCount, "multiplierTable", 1L,
                                   strict),
       retention = category_codes(retention, "retention", n, retentionCount,
                                  "retentionTable", 0L, strict),
       multiplierCount = multiplierCount, retentionCount = retentionCount,
       n = as.integer(n), rateTerm = rateTerm)
}

check_times <- function(times, strict) {
  check_numeric_data(times, "times")
  n <- length(times)
  if (n > .Machine$integer.max %/% 16L)
    fail("'times' has more observations than one call can take")
  if (anyNA(times)) {
    i <- which(is.na(times))[1]
    fail("%s: every observation needs a time", element("times", i, times[i]))
  }
  if (is.unsorted(times)) {
    i <- which(diff(times) < 0)[1] + 1L
    fail("%s, below 'times'[%d] = %s before it: order the observations by time",
         element("times", i, times[i]), i - 1L,
         format(times[i - 1L], digits = 15))
  }
  # Sorted, so an infinite time is at one end.
  if (n && (times[1] == -Inf || times[n] == Inf)) {
    i <- if (times[1] == -Inf) 1L else which(times == Inf)[1]
    fail("%s: times must be finite", element("times", i, times[i]))
  }
  # Sorted, so the first time is the earliest.
  if (n && times[1] < 0) {
    report <- if (strict) fail else warn
    report(paste0("%s: times count from the start of the process, where the ",
                  "model begins, so none can be negative%s"),
           element("times", 1L, times[1]),
           if (strict) "" else "; the rows before the start are not the model's",
           kind = "trudavex_times")
  }
  if (strict && is.unsorted(times, strictly = TRUE)) {
    i <- which(diff(times) == 0)[1]
    same <- which(times == times[i])
    fail(paste0("observations %s share the time %s: the likelihood is ",
                "undefined where an interval has length 0"),
         paste(same, collapse = ", "), format(times[i], digits = 15))
  }
}

# The types of the data arguments, which depend on no value: checked by
# every fit, and by fits of many series once for every series before any
# fit (check_data_types()).
check_numeric_data <- function(x, name)
  if (!is.numeric(x) || is.object(x))
    fail("'%s' must be a numeric vector", name)

check_category_type <- function(x, name)
  if (!is.factor(x) && !(is.character(x) && !is.object(x)) &&
      (!is.numeric(x) || is.object(x)))
    fail("'%s' must be a factor, a character vector or whole numbers", name)

# Codes for one category argument. reference is the code of a factor's
# first level: 1 for the multiplier, 0 for retention.
category_codes <- function(x, name, n, size, entry, reference, strict) {
  highest <- size + reference
  if (is.character(x) && !is.object(x)) x <- factor(x)
  if (is.factor(x)) {
    levels_x <- levels(x)
    if (length(levels_x) - 1L > size)
      fail("'%s' has %d levels, but with '%sCount' = %d it can have at most %d",
           name, length(levels_x), name, size, size + 1L)
    codes <- as.integer(x)
    if (anyNA(codes)) {
      i <- which(is.na(codes))[1]
      fail("%s: every observation needs a category", element(name, i, NA))
    }
    # A factor made by hand (structure()) can hold codes that are none of
    # its levels; read as category codes they would select the wrong
    # constant, or none.
    outside <- which(codes < 1L | codes > length(levels_x))
    if (length(outside)) {
      i <- outside[1]
      fail(paste0("'%s' is a factor whose code %d (element %d) is none of its ",
                  "%d levels: a factor's codes run from 1 to its number of ",
                  "levels"), name, codes[i], i, length(levels_x))
    }
    if (reference != 1L) codes <- codes - (1L - reference)
  } else {
    check_category_type(x, name)
    if (anyNA(x)) {
      i <- which(is.na(x))[1]
      fail("%s: every observation needs a category", element(name, i, x[i]))
    }
    if (length(x) && (min(x) < 0 || max(x) > highest)) {
      i <- which(x < 0 | x > highest)[1]
      fail("%s, outside the categories 0 to %d", element(name, i, x[i]),
           highest)
    }
    if (any(x != trunc(x))) {
      i <- which(x != trunc(x))[1]
      fail("%s, not a whole number", element(name, i, x[i]))
    }
    codes <- as.integer(x)
    levels_x <- NULL
    check_distinct_entries(codes, name, entry, reference, strict)
  }
  if (length(codes) == 1L && n != 1L) codes <- rep.int(codes, n)
  if (length(codes) != n)
    fail("'%s' has length %d, but 'times' has %d observations", name,
         length(codes), n)
  if (strict || !is.null(levels_x))
    check_used(codes, name, size, entry, reference, levels_x, strict)
  codes
}

# Whole-number codes that select one table entry would be one category
# under two names: the multiplier's codes 0 and 1 both select the reference
# (the entry points' convention). Data coded 0/1 for two groups would be
# fitted as one group with no sign of it, so that is an error for the
# likelihood and a warning otherwise. The rule is written for any codes:
# code k selects entry max(k - reference, 0), 0 being the reference.
check_distinct_entries <- function(codes, name, entry, reference, strict) {
  used <- unique(codes)
  if (length(used) < 2L) return(invisible())
  selects <- pmax(used - reference, 0L)
  shared <- selects[duplicated(selects)]
  if (!length(shared)) return(invisible())
  same <- sort(used[selects == shared[1]])
  what <- entry_label(shared[1] + 1L, entry, reference)
  report <- if (strict) fail else warn
  report(paste0("'%s' has the codes %s, which %s select %s: they would be ",
                "one category. To tell them apart give a factor ",
                "(e.g. factor(%s)), whose first level is the reference"),
         name, paste(same, collapse = " and "),
         if (length(same) == 2L) "both" else "all", what, name,
         kind = "trudavex_codes")
}

# The constant table position k (1 for the reference) stands for.
entry_label <- function(k, entry, reference) {
  if (k == 1L) {
    if (reference == 1L) "the reference multiplier 1" else "'defaultRetention'"
  } else sprintf("'%s%d'", entry, k - 1L)
}

# A constant that no observation selects cannot be estimated: an error for
# the likelihood (the fit would not be identified), a warning for a factor
# level otherwise. The multiplier's reference selects no constant.
#
# Nothing is sized by the largest code beyond the size of the data: up to
# one entry per observation the entries are counted (the quickest way),
# beyond that worked out from the distinct codes (and then some entry is
# unused, since each observation selects one).
check_used <- function(codes, name, size, entry, reference, levels_x,
                       strict) {
  bins <- if (strict) size + 1L else length(levels_x)
  first <- if (strict && reference == 1L) 2L else 1L
  if (bins <= length(codes) + 1L) {
    unused <- which(tabulate(codes + (1L - reference), bins) == 0L)
    unused <- unused[unused >= first]
    if (!length(unused)) return(invisible())
    k <- unused[1]
  } else {
    seen <- sort(unique(codes + (1L - reference)))
    seen <- seen[seen >= first & seen <= bins]
    gap <- which(seen != seq.int(first, length.out = length(seen)))
    k <- if (length(gap)) first + gap[1] - 1L else first + length(seen)
  }
  what <- entry_label(k, entry, reference)
  if (!is.null(levels_x) && k > length(levels_x))
    fail("no level of '%s' selects %s: that constant cannot be estimated",
         name, what)
  label <- if (is.null(levels_x)) sprintf("category %d", k - 1L + reference)
           else sprintf("level '%s'", levels_x[k])
  if (strict)
    fail(paste0("%s of '%s' selects %s, but no observation has it: that ",
                "constant cannot be estimated"), label, name, what)
  warn("%s of '%s' (%s) is used by no observation", label, name, what)
}
