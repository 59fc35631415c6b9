# The value last made from equal data, or a new one. Checking and
# converting data costs as much as evaluating the model, and an optimiser
# passes the same data at every evaluation, so a repeated call skips the
# work. `make` is evaluated only on a miss.
#
# The key is compared by value, against a copy the cache made itself:
# data changed in place (by C code, or data.table's set()) changes the
# caller's object but not the copy, so it is a miss, and is checked again.
# Holding the caller's object instead would let its in-place change reach
# the cache too. The comparison (same_data()) reads the data once, bit for
# bit, at memory speed.
#
# Every warning the conversion gave is given again, in order and as the
# same condition (classes and all), each time its value is reused. The
# cache holds one key and value, which keeps a copy of the last data until
# different data come.
remembered <- function(cache, key, make) {
  if (!is.null(cache$key) && same_data(key, cache$key)) {
    for (w in cache$warnings) warning(w)
    return(cache$value)
  }
  cache$key <- NULL
  warned <- list()
  value <- withCallingHandlers(make, warning = function(w)
    warned[[length(warned) + 1L]] <<- w)
  cache$key <- own_copy(key)
  cache$value <- value
  cache$warnings <- warned
  value
}

# A copy sharing no memory with x: R's assignment only shares a vector, so
# the copy is made by serializing.
own_copy <- function(x) unserialize(serialize(x, NULL))

# TRUE when the lists a and b hold the same values element by element:
# numbers and codes bit for bit (as identical(num.eq = FALSE) compares
# them), with the same attributes.
same_data <- function(a, b) {
  routine <- C_sameData  # see series_loglik()
  .Call(routine, a, b)
}
