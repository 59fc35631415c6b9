# The value last made from the same key, or a new one. Checking and
# converting data costs as much as evaluating the model, and an optimiser
# passes the same objects at every evaluation: identical() sees the same
# object at once and compares bits otherwise, so a repeated call skips the
# work. `make` is evaluated only on a miss; the warnings it gave are given
# again, as the same conditions (classes and all), each time its value is
# reused. The cache holds one key and value, which
# keeps the last data alive until different data come.
remembered <- function(cache, key, make) {
  if (identical(key, cache$key, num.eq = FALSE)) {
    for (w in cache$warnings) warning(w)
    return(cache$value)
  }
  cache$key <- NULL
  warned <- list()
  value <- withCallingHandlers(make, warning = function(w)
    warned[[length(warned) + 1L]] <<- w)
  cache$key <- key
  cache$value <- value
  cache$warnings <- warned
  value
}
