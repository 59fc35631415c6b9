# Data from the example's constants, on its schedule, whose fit sends
# firstRate to the limit of the model (every other check passes).
runaway_data <- function() {
  truth <- do.call(trudavex_params, attr(trudavex_example, "constants"))
  data <- trudavex_example
  model <- with(data, trudavex(truth, time, multiplier, retention))
  set.seed(4)
  data$observed <- model[, "output"] +
    rnorm(nrow(data), sd = sqrt(model[, "totalVariance"]))
  data
}

# One subject of a data set that ships with R, in the columns a fit
# takes: conc over Time (Theoph) or over time (Indometh).
subject <- function(data, s, blank_zeros = FALSE) {
  d <- as.data.frame(data)
  d <- d[d$Subject == s, ]
  if (!"Time" %in% names(d)) d$Time <- d$time
  if (blank_zeros) d$conc[d$Time == 0 & d$conc == 0] <- NA
  rownames(d) <- NULL
  d
}
