# The data sets of the studies on real data (bench/real-data.R,
# bench/best-basin.R), and their series: a concentration, size or amount over time per subject,
# positive, with times from 0 on. Concentrations after a dose (Theoph,
# Indometh, Cefamandole, Remifentanil) rise and fall as the model's output
# does; growth curves (ChickWeight, Loblolly, Orange, BodyWeight, Soybean)
# only rise, which the model reaches only at its limits. Theoph's zeros at
# time 0 make the likelihood unbounded (see "raw Theoph" in bench/real-data.R), so the
# study blanks them; Remifentanil's rows without a value are kept as NA.
# Left out: Tetracycline1 and 2 (4 observations per series, fewer than
# the 6 constants), Glucose, Glucose2, Ovary, Oxboys (times before 0),
# Phenobarb and Quinidine (repeated doses, a few values per subject),
# Milk, IGF (no course over time to speak of).
blank <- function(d) {
  d$conc[d$Time == 0 & d$conc == 0] <- NA
  d
}
sets <- list(
  Theoph = list(data = blank(as.data.frame(datasets::Theoph)),
                id = "Subject", y = "conc", t = "Time", kind = "dose"),
  Indometh = list(data = as.data.frame(datasets::Indometh), id = "Subject",
                  y = "conc", t = "time", kind = "dose"),
  Cefamandole = list(data = as.data.frame(nlme::Cefamandole),
                     id = "Subject", y = "conc", t = "Time", kind = "dose"),
  Remifentanil = list(data = as.data.frame(nlme::Remifentanil),
                      id = "Subject", y = "conc", t = "Time", kind = "dose"),
  ChickWeight = list(data = as.data.frame(datasets::ChickWeight),
                     id = "Chick", y = "weight", t = "Time", kind = "growth"),
  Loblolly = list(data = as.data.frame(datasets::Loblolly), id = "Seed",
                  y = "height", t = "age", kind = "growth"),
  Orange = list(data = as.data.frame(datasets::Orange), id = "Tree",
                y = "circumference", t = "age", kind = "growth"),
  BodyWeight = list(data = as.data.frame(nlme::BodyWeight), id = "Rat",
                    y = "weight", t = "Time", kind = "growth"),
  Soybean = list(data = as.data.frame(nlme::Soybean), id = "Plot",
                 y = "weight", t = "Time", kind = "growth"))

series_of <- function(name) {
  set <- sets[[name]]
  d <- set$data
  ids <- unique(as.character(d[[set$id]]))
  parts <- lapply(ids, function(s) {
    rows <- d[as.character(d[[set$id]]) == s, ]
    rows <- rows[order(rows[[set$t]]), ]
    list(set = name, kind = set$kind, series = s, y = rows[[set$y]],
         t = rows[[set$t]])
  })
  # Six constants need six values.
  Filter(function(p) sum(!is.na(p$y)) >= 6L, parts)
}
