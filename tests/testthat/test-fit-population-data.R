# Population and joint fits of data sets that ship with R, where they
# used to stop with R's own errors or report nothing of the cause:
# correlated random constants, an unbounded likelihood, profiles of every
# population parameter, a data column of the wrong type.

# Long (whole population fits and their profiles): run by
# tools/run-tests.R, not under R CMD check --as-cran.
skip_on_cran()

theoph <- as.data.frame(Theoph)
theoph_blank <- theoph
theoph_blank$conc[theoph$Time == 0 & theoph$conc == 0] <- NA
indometh <- as.data.frame(Indometh)

test_that("correlated fits whose SD and correlation reach their boundaries together fit", {
  # Each stopped with "missing value where TRUE/FALSE needed": the SD went
  # to 0 and the correlation with it, which then became NaN.
  cases <- list(
    list(data = theoph_blank, time = "Time",
         random = c("productionScale", "dispersion")),
    list(data = indometh, time = "time",
         random = c("defaultRetention", "dispersion")),
    list(data = indometh, time = "time", random = c("timeOffset", "firstRate")))
  for (case in cases) {
    fit <- suppressWarnings(trudavex_fit_many(
      case$data, Subject, conc, case$time, random = case$random,
      correlated = TRUE))
    rows <- fit$parameters[fit$parameters$part == "population", ]
    label <- paste(case$random, collapse = ", ")
    expect_false(anyNA(rows$estimate), label = label)
    sds <- rows[startsWith(rows$constant, "sd("), ]
    cor <- rows[startsWith(rows$constant, "cor("), ]
    # An SD at 0 holds its correlation at 0, where it means nothing.
    if (any(sds$estimate == -Inf)) {
      expect_identical(cor$estimate, 0, label = label)
      expect_identical(cor$role, "fixed", label = label)
      expect_output(print(fit), "0 \\(boundary\\)")
    }
    expect_true(all(abs(VarCorr(fit)[, case$random][!is.na(
      VarCorr(fit)[, case$random])]) <= 1), label = label)
  }
})

test_that("a population fit is never below the joint fit it contains", {
  # Each case against the joint fit with its random constants shared too
  # (the same model with the SDs at 0). The correlated Theoph fit once
  # ended 9.9 below it, with its correlation at 1.
  cases <- list(
    list(data = theoph_blank, time = "Time",
         shared = c("timeOffset", "firstRate"), random = "productionScale"),
    list(data = theoph_blank, time = "Time", shared = character(0),
         random = c("timeOffset", "secondRate"), correlated = TRUE),
    list(data = indometh, time = "time",
         shared = c("timeOffset", "productionScale"), random = "secondRate"))
  for (case in cases) {
    label <- paste(case$random, collapse = ", ")
    pop <- suppressWarnings(trudavex_fit_many(
      case$data, Subject, conc, case$time,
      shared = if (length(case$shared)) case$shared,
      random = case$random, correlated = isTRUE(case$correlated)))
    joint <- suppressWarnings(trudavex_fit_many(
      case$data, Subject, conc, case$time,
      shared = c(case$shared, case$random)))
    expect_gte(as.numeric(logLik(pop)), as.numeric(logLik(joint)) - 1e-6,
               label = label)
    row <- pop$verdicts[pop$verdicts$check == "aboveNested", ]
    expect_identical(row$part, "population", label = label)
    expect_true(row$ok, label = label)
  }
})

test_that("the row of the nested joint fit fails in plain words below it", {
  row <- TrudavexT:::nested_row(-231.5, -198.8, "productionScale")
  expect_false(row$ok)
  expect_equal(row$value, -32.7)
  expect_identical(row$message, paste(
    "the log-likelihood is 32.7 below that of the joint fit with",
    "productionScale shared (the same model with the SDs at 0), which this",
    "model contains: the fit did not reach its maximum"))
  expect_true(TrudavexT:::nested_row(-198.8, -198.8, "productionScale")$ok)
  expect_identical(TrudavexT:::nested_row(-1, NA, "x")$ok, NA)
})

test_that("joint and population fits of series with an unbounded likelihood are refused, naming them", {
  # Subjects 2 and 3 have concentration 0 at time 0; subject 1 does not.
  raw <- theoph[theoph$Subject %in% c("1", "2", "3"), ]
  cases <- list(list(shared = "firstRate", what = "joint"),
                list(random = "productionScale", what = "population"),
                list(random = "timeOffset", what = "population"))
  for (case in cases) {
    args <- c(list(raw, quote(Subject), quote(conc), quote(Time)),
              case[names(case) != "what"])
    err <- expect_error(suppressWarnings(do.call(trudavex_fit_many, args)),
                        class = "trudavex_unbounded")
    expect_match(conditionMessage(err), sprintf(paste0(
      "^the log-likelihood of 2 of the 3 series is unbounded, so the %s ",
      "fit has no maximum: series '3' \\(observation 1\\), '2' ",
      "\\(observation 1\\)\\. In series '3', as timeOffset -> 0, .*set them ",
      "to NA$"), case$what))
  }
  # With those observations NA the same fits run.
  blank <- theoph_blank[theoph_blank$Subject %in% c("1", "2", "3"), ]
  expect_s3_class(suppressWarnings(trudavex_fit_many(
    blank, Subject, conc, Time, shared = "firstRate")), "trudavex_fit_joint")
})

test_that("profiles of every population parameter, together and one at a time", {
  # Indometh with productionScale random: its SD is at 0, and the refit
  # of the mean's profile has nothing left to estimate (it stopped inside
  # nlminb).
  fit <- suppressWarnings(trudavex_fit_many(indometh, Subject, conc, time,
                                            random = "productionScale"))
  names <- c("productionScale", "sd(productionScale)")
  all <- confint(fit, method = "profile")
  expect_identical(rownames(all), names)
  expect_false(anyNA(all))
  expect_identical(all[2, 1], 0)
  expect_identical(names(profile(fit)), names)
  for (name in names)
    expect_equal(confint(fit, parm = name, method = "profile")[1, ],
                 all[name, ], tolerance = 1e-6, label = name)

  # With timeOffset and secondRate correlated: SDs and a correlation to
  # walk. The fit is not at the maximum of its Laplace objective (the
  # walks find better points), so a walk of one parameter may end in the
  # package's refusal, never in R's own errors.
  fit <- suppressWarnings(trudavex_fit_many(
    indometh, Subject, conc, time, random = c("timeOffset", "secondRate"),
    correlated = TRUE))
  names <- fit$parameters$constant[fit$parameters$part == "population" &
                                     fit$parameters$role != "fixed"]
  said <- character(0)
  all <- withCallingHandlers(confint(fit, method = "profile"),
    warning = function(w) {
      said <<- c(said, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  expect_identical(rownames(all), names)
  # An end the walk does not reach is NA, and said so by name; no other.
  expect_false(anyNA(all[, 1]))
  for (name in rownames(all)[is.na(all[, 2])])
    expect_true(any(grepl(sprintf("profile of '%s' does not reach", name),
                          said, fixed = TRUE)), label = name)
  sds <- grep("^sd\\(", names, value = TRUE)
  expect_true(all(all[sds, 1] >= 0 &
                    (is.na(all[sds, 2]) | all[sds, 1] < all[sds, 2])))
  for (cor in grep("^cor\\(", names, value = TRUE))
    expect_true(all(all[cor, ] >= -1 & all[cor, ] <= 1))
  expect_identical(names(suppressWarnings(profile(fit))), names)
  for (name in names) {
    one <- tryCatch(suppressWarnings(confint(fit, parm = name,
                                             method = "profile")),
                    trudavex_error = function(e) conditionMessage(e))
    if (is.character(one))
      expect_match(one, "the fit is not at a maximum", label = name)
    else expect_identical(rownames(one), name)
  }
})

test_that("a data column of the wrong type is named before any fit", {
  wrong <- indometh
  wrong$time <- as.character(wrong$time)
  cases <- list(list(), list(shared = "firstRate"),
                list(random = "productionScale"))
  for (case in cases)
    expect_error(do.call(trudavex_fit_many,
                         c(list(wrong, quote(Subject), quote(conc),
                                quote(time)), case)),
                 paste0("^'times' must be a numeric vector: the column ",
                        "'time' of 'data' is character$"))
  wrong <- indometh
  wrong$conc <- as.character(wrong$conc)
  expect_error(trudavex_fit_many(wrong, Subject, "conc", time,
                                 random = "productionScale"),
               "^'observed' must be a numeric vector: the column 'conc'")
  expect_error(trudavex_fit_many(indometh, Subject, conc, time,
                                 retention = as.Date(time, origin = "2000-01-01")),
               "'retention' must be a factor, a character vector or whole numbers: it is Date")
})
