# Every argument error of the package, and the checks that several
# functions share: the message is the whole report, so the call is left
# out.
fail <- function(fmt, ...) stop(sprintf(fmt, ...), call. = FALSE)

warn <- function(fmt, ...) warning(sprintf(fmt, ...), call. = FALSE)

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
