# The value last made from the same key, or a new one. Checking and
# converting data costs as much as evaluating the model, and an optimiser
# passes the same objects at every evaluation: identical() sees the same
# object at once and compares bits otherwise, so a repeated call skips the
# work. `make` is evaluated only on a miss; a warning it gave is given again
# each time its value is reused. The cache holds one key and value, which
# keeps the last data alive until different data come.
remembered <- function(cache, key, make) {
  if (identical(key, cache$key, num.eq = FALSE)) {
    if (!is.null(cache$warning)) warn("%s", cache$warning)
    return(cache$value)
  }
  cache$key <- NULL
  warned <- NULL
  value <- withCallingHandlers(make, warning = function(w)
    warned <<- conditionMessage(w))
  cache$key <- key
  cache$value <- value
  cache$warning <- warned
  value
}
