# Every argument error of the package, and the checks that several
# functions share: the message is the whole report, so the call is left
# out.
#
# Errors are conditions of class c(kind, "trudavex_error", "error",
# "condition"), warnings c(kind, "trudavex_warning", "warning",
# "condition"), so that a caller (or a fit of many series) can tell the
# package's refusals from other failures, and one kind from another, without
# parsing messages. kind is NULL for a plain refusal of an argument.
fail <- function(fmt, ..., kind = NULL)
  stop(package_condition(sprintf(fmt, ...), c(kind, "trudavex_error",
                                              "error")))

warn <- function(fmt, ..., kind = NULL)
  warning(package_condition(sprintf(fmt, ...), c(kind, "trudavex_warning",
                                                 "warning")))

package_condition <- function(message, class)
  structure(class = c(class, "condition"),
            list(message = message, call = NULL))

# A single finite whole number.
is_whole <- function(value)
  is.numeric(value) && length(value) == 1L && is.finite(value) &&
    value == round(value)

# A count: a single whole number from lowest up (Inf is no count). The
# value is returned as an integer when it fits one.
check_count <- function(value, name, lowest, highest = .Machine$integer.max) {
  if (!is_whole(value) || value < lowest || value > highest)
    fail("'%s' must be a single whole number, %d or more%s", name,
         as.integer(lowest),
         if (is.numeric(value) && length(value) == 1L && !is.na(value) &&
             !is.finite(value)) sprintf(", not %s", format(value))
         else if (is.numeric(value) && length(value) == 1L &&
                  isTRUE(value > highest))
           sprintf(", at most %d", as.integer(highest))
         else "")
  as.integer(value)
}

# Positions 1 to count among some things (what): whole numbers, none
# missing.
check_positions <- function(value, name, count, what) {
  if (!is.numeric(value) || anyNA(value) ||
      any(value < 1 | value > count | value != round(value)))
    fail("'%s' must be positions 1 to %d of %s", name, count, what)
  as.integer(value)
}

# One of a few strings: the first element of value, as match.arg() takes
# the first of its default; anything else is an error listing the choices.
one_of <- function(value, name, choices) {
  if (is.character(value) && length(value) && !is.na(value[1]) &&
      value[1] %in% choices)
    return(value[1])
  listed <- paste0('"', choices, '"')
  listed <- if (length(listed) > 1L)
    paste(paste(listed[-length(listed)], collapse = ", "), "or",
          listed[length(listed)])
  else listed
  fail("'%s' must be %s%s", name, listed,
       if (is.character(value) && length(value) && !is.na(value[1]))
         sprintf(', not "%s"', value[1]) else "")
}

# A single TRUE or FALSE.
check_flag <- function(value, name) {
  if (!is.logical(value) || length(value) != 1L || is.na(value))
    fail("'%s' must be TRUE or FALSE", name)
  value
}

# Methods take no arguments beyond their own: a misspelt one is an error,
# not ignored.
no_dots <- function(...) {
  if (...length()) {
    labels <- names(list(...))
    labels <- if (is.null(labels)) rep("", ...length()) else labels
    fail("unused argument%s: %s", if (...length() > 1L) "s" else "",
         paste(ifelse(nzchar(labels), paste0("'", labels, "'"), "(unnamed)"),
               collapse = ", "))
  }
}

# "'x'[3] is 5" for the first offending element, values printed in full.
element <- function(name, i, value)
  sprintf("'%s'[%d] is %s", name, i, format(value, digits = 15))
