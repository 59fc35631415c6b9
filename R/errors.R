# Every argument error of the package: the message is the whole report, so
# the call is left out.
fail <- function(fmt, ...) stop(sprintf(fmt, ...), call. = FALSE)

warn <- function(fmt, ...) warning(sprintf(fmt, ...), call. = FALSE)

# "'x'[3] is 5" for the first offending element, values printed in full.
element <- function(name, i, value)
  sprintf("'%s'[%d] is %s", name, i, format(value, digits = 15))
