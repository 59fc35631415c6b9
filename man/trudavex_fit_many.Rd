\name{trudavex_fit_many}
\alias{trudavex_fit_many}
\alias{print.trudavex_fit_many}
\alias{summary.trudavex_fit_many}
\alias{print.summary.trudavex_fit_many}
\alias{coef.trudavex_fit_many}
\alias{[[.trudavex_fit_many}
\alias{str.trudavex_fit_many}
\alias{plot.trudavex_fit_many}
\alias{tidy.trudavex_fit_many}
\alias{glance.trudavex_fit_many}
\alias{logLik.trudavex_fit_many}
\alias{nobs.trudavex_fit_many}
\alias{AIC.trudavex_fit_many}
\alias{BIC.trudavex_fit_many}
\alias{confint.trudavex_fit_many}
\alias{fitted.trudavex_fit_many}
\alias{residuals.trudavex_fit_many}
\alias{predict.trudavex_fit_many}
\alias{as.data.frame.trudavex_fit_many}
\alias{vcov.trudavex_fit_many}
\alias{augment.trudavex_fit_many}
\alias{anova.trudavex_fit_many}
\alias{getCall.trudavex_fit_many}
\title{Fit the model to many series at once}
\description{
  One \code{trudavex_fit} per series (an animal, a site, a batch),
  the series being the levels of one or more grouping columns of a data
  frame. The fits run in turn, by forked workers, on a cluster from
  \code{\link[parallel]{makeCluster}} or \code{mirai::make_cluster()}
  (which may span machines), on the user's \pkg{mirai} daemons, or under
  the user's \pkg{future} plan. The results are the same whichever runs
  them, a series that fails never stops the others, and a worker or host
  that is lost costs only the series it was fitting.
}
\usage{
trudavex_fit_many(data, by, ..., shared = NULL, random = NULL,
                  correlated = FALSE, cl = NULL, timeout = Inf)

\method{print}{trudavex_fit_many}(x, ...)
\method{summary}{trudavex_fit_many}(object, level = 0.95, ...)
\method{print}{summary.trudavex_fit_many}(x, digits = 3L, ...)
\method{coef}{trudavex_fit_many}(object, scale = c("natural", "unbounded"), ...)
\method{[[}{trudavex_fit_many}(x, i, ...)
\method{str}{trudavex_fit_many}(object, ...)
\method{plot}{trudavex_fit_many}(x, parm = NULL, level = 0.95, ...)
\method{vcov}{trudavex_fit_many}(object, scale = c("natural", "unbounded"),
     series = NULL, ...)
\method{tidy}{trudavex_fit_many}(x, conf.int = FALSE, conf.level = 0.95,
     scale = c("natural", "unbounded"), ...)
\method{augment}{trudavex_fit_many}(x, data = NULL, newdata = NULL,
        se_fit = FALSE, interval = c("none", "confidence", "prediction"),
        conf.level = 0.95, series = NULL, ...)
\method{glance}{trudavex_fit_many}(x, ...)
\method{logLik}{trudavex_fit_many}(object, ...)
\method{nobs}{trudavex_fit_many}(object, ...)
\method{AIC}{trudavex_fit_many}(object, ..., k = 2)
\method{BIC}{trudavex_fit_many}(object, ...)
\method{confint}{trudavex_fit_many}(object, parm = NULL, level = 0.95,
        method = c("wald", "profile"), scale = c("natural", "unbounded"),
        cl = NULL, ...)
\method{fitted}{trudavex_fit_many}(object, series = NULL, ...)
\method{residuals}{trudavex_fit_many}(object, type = c("response", "pearson"),
          series = NULL, ...)
\method{predict}{trudavex_fit_many}(object, newdata = NULL,
        interval = c("none", "confidence", "prediction"), level = 0.95,
        columns = NULL, series = NULL, ...)
\method{anova}{trudavex_fit_many}(object, ..., test = c("LR", "bootstrap"),
      nsim = 99L, cl = NULL)
\method{getCall}{trudavex_fit_many}(x, ...)
\method{as.data.frame}{trudavex_fit_many}(x, row.names = NULL, optional = FALSE, ...)
}
\arguments{
  \item{data}{a data frame holding all the series. For \code{augment},
    \code{NULL} (each series' data as fitted, on the data's rows) or the
    data frame the fits were made from, returned as given with the added
    columns: each series takes its rows of it, by the grouping columns.}
  \item{by}{the grouping columns of \code{data}, by bare name
    (\code{by = animal}, \code{by = c(site, animal)}) or as strings:
    factors, character vectors or numbers, with no missing values. Each
    combination of their values that occurs is one series.}
  \item{\dots}{for \code{trudavex_fit_many}, the arguments of
    \code{trudavex_fit} other than \code{data}: \code{observed} and
    \code{times} are needed. \code{observed}, \code{times},
    \code{multiplier} and \code{retention} are columns of \code{data}, by
    bare name or as strings, or expressions of them; they are evaluated in
    each series' rows, as \code{trudavex_fit} would with \code{data} those
    rows. The other arguments are evaluated once and passed to every fit;
    \code{start} and \code{fixed} may also be given by series (see
    \sQuote{Starts and fixed constants by series}). The rows of each
    series must be in order of time: rows out of order are refused before
    any fit, naming the first series that has them.
    For \code{anova}, the joint fit of the same series to test against
    (in either order).
    For the methods, ignored (\code{plot}: passed to
    \code{\link[graphics]{plot.default}}); the methods that take no
    further arguments refuse them.}
  \item{test, nsim}{for \code{anova}: the test of the sharing and the
    simulations of its bootstrap, as for
    \code{\link[=trudavex_fit_joint]{anova.trudavex_fit_joint}}.}
  \item{shared}{\code{NULL} (each series fitted alone), or the names of
    constants estimated once for all series, as \code{coef()} names them
    (\code{"timeOffset"}, \code{"firstRate"}, table entries such as
    \code{"multiplierTable1"}): a joint fit, see \sQuote{Shared
    constants} and \code{\link{trudavex_fit_joint}}. A constant cannot be
    both shared and in \code{fixed}; there must be two or more series, and
    every series must have each shared constant.}
  \item{random}{\code{NULL}, or the names of constants whose unbounded
    values vary between series as draws from a normal population: a
    population fit (random effects by the Laplace approximation), see
    \code{\link{trudavex_fit_population}}. Constants neither random nor
    shared nor fixed stay each series' own. A constant cannot be random
    and shared or fixed; there must be two or more series.}
  \item{correlated}{with \code{random}, \code{FALSE} for independent
    random constants, \code{TRUE} for a full covariance.}
  \item{cl}{what runs the fits: \code{NULL} in turn; a number, that many
    forked workers (forked once each with
    \code{\link[parallel]{makeForkCluster}}, made for the call and ended
    with it on any exit; in turn, with a message, where forking is not
    available, as on Windows); a cluster from
    \code{\link[parallel]{makeCluster}} or
    \code{parallelly::makeClusterPSOCK()} (its workers run by the
    package, see \sQuote{Workers that fail}), or from
    \code{mirai::make_cluster()} (run through its mirai daemons);
    \code{"mirai"}, the daemons the user set with \code{mirai::daemons()},
    local or remote (the package \pkg{mirai} must be installed); or
    \code{"future"}, a future per chunk of series under the plan the user
    set (the package \pkg{future} must be installed; see
    \sQuote{Workers}).}
  \item{timeout}{the seconds a series may take on a worker, \code{Inf}
    (the default) for no limit. A worker that has not answered for a
    series within \code{timeout} is given up: that series is kept as
    failed, its error naming the series and the worker (\dQuote{series
    'ada' did not answer within 10 s on worker 2 of the cluster 'cl',
    which was given up}), and the other series are fitted by the other
    workers. In turn, the fit of a series is stopped after
    \code{timeout} seconds. With no limit, a worker that stops answering
    without its connection ending (a stopped process, a hung host) is
    waited for; a worker silent for \code{control$stallNotice} seconds
    (default 60; see \code{control} in \code{\link{trudavex_fit}}) is
    named in a message with the series it holds (\dQuote{forked worker
    2 has not answered for 60 s; it holds series 'ada'}), repeated at
    most once per \code{stallNotice} seconds while it stays silent.}
  \item{x, object}{a \code{trudavex_fit_many} object (or its summary).}
  \item{level, conf.level}{the confidence level of the Wald intervals.}
  \item{digits}{significant digits of the estimates printed.}
  \item{scale}{\code{"natural"} for the model's constants,
    \code{"unbounded"} for the scale the fits work on.}
  \item{i}{a series name or position.}
  \item{series}{series names or positions, all by default: the series
    whose covariance (\code{vcov}) or rows (\code{fitted},
    \code{residuals}, \code{predict}, \code{augment}) to give.}
  \item{se_fit}{whether \code{augment} adds standard errors of the fitted
    values, as for \code{\link[=trudavex_tidiers]{augment.trudavex_fit}}.}
  \item{parm}{names of the constants to plot or to give intervals for;
    all that are estimated by default.}
  \item{k}{the penalty per estimated constant.}
  \item{method}{\code{"wald"} or \code{"profile"} intervals, as for
    \code{\link{confint.trudavex_fit}}.}
  \item{type}{\code{"response"} (observed minus fitted) or
    \code{"pearson"} (divided by the model's standard deviation).}
  \item{newdata}{\code{NULL} for each series' own schedule, or a data
    frame with the grouping columns and a schedule's columns: the rows of
    each series are one schedule, as for
    \code{\link{predict.trudavex_fit}}.}
  \item{interval, columns}{as for \code{\link{predict.trudavex_fit}}.}
  \item{row.names, optional}{row names of the data frame
    (\code{optional} is ignored).}
  \item{conf.int}{whether \code{tidy} adds the Wald intervals.}
}
\details{
  \strong{Series names.} The series are the distinct values of the
  grouping columns as R compares them (\code{\link{match}}), not as they
  print: \code{0.1 + 0.2} and \code{0.3} are two series. A series is named
  by its value of the grouping column (\code{"3"}), or for several columns
  by their values joined with a dot, in the order of \code{by}
  (\code{"north.3"}). Numbers that print alike are named with the fewest
  digits that give each back exactly (\code{"0.3"} and
  \code{"0.30000000000000004"}); names that still coincide are made unique
  with \code{\link{make.unique}}. The series are ordered by their values:
  a factor's levels, else sorted.

  \strong{Errors in the data.} The types of the data columns are checked
  in every series once, before any fit, by the checks of
  \code{\link{trudavex_fit}} and in its words, with the column named: a
  character time column stops the call with "'times' must be a numeric
  vector: the column 'time' of 'data' is character" (it made every
  series fail in turn, and a joint or population fit report the first
  series' failure). Errors in the values of one series (a missing time,
  two observations at one time) remain that series' failure.

  \strong{Unbounded likelihoods in joint and population fits.} Where the
  log-likelihood of a series' fit alone is unbounded (an observed 0 at
  time 0, which pulls \code{timeOffset} to 0; see the check
  \code{likelihoodBounded} of \code{\link{trudavex_checks}}), a joint
  or population fit of it has no maximum either: a shared constant, or
  the mean and SD of a random one, runs to the same limit. Such a fit is
  refused before it starts, with an error of class
  \code{"trudavex_unbounded"} naming every such series and its
  observations and saying in words, for the first, what makes it
  unbounded. The series are not left out: that would change the
  population the fit is of, and the remedy, those observations set to
  \code{NA}, keeps every series. The separate fits (without
  \code{shared} and \code{random}) go on to report it per series.

  \strong{Levels a series lacks.} A factor level of \code{multiplier} or
  \code{retention} that occurs in other series but not in one selects a
  constant that series cannot estimate: it is fitted without that level
  and its table entry, and says so in \code{$notes} (shown by \code{print}
  and \code{summary}; its status is not changed). The tables across the
  series (\code{coef}, \code{summary}, \code{tidy}, \code{confint},
  \code{plot}) name every table entry as the whole data number it, with
  \code{NA} where a series does not estimate it; the series' own fit
  (\code{x[["name"]]}) numbers the entries it has. A character column is
  read as a factor of the values of all series, so that a level selects
  the same entry in each. The first level, the reference, is never
  dropped; a series that lacks the first level of \code{retention} fails
  with the error saying \code{defaultRetention} cannot be estimated. Levels
  are kept as they are when \code{start} or \code{fixed} is given, and
  numeric category codes are never renumbered. A \code{start} or
  \code{fixed} names table entries as the whole data numbers them: each
  series takes those it has, renumbered as its fit numbers them.

  \strong{Starts and fixed constants by series.} \code{start} and
  \code{fixed} take what \code{coef()} of a fit gives: a named vector or
  list for every series (as for \code{\link{trudavex_fit}}), or a data
  frame by series, in the forms \code{coef()} and \code{tidy()} of many
  and joint fits give: one row per series with the grouping columns and
  one column per constant (either scale; \code{NA} cells are left out),
  or the columns \code{term} and \code{estimate} with the grouping
  columns of the series each row is for (rows whose grouping values are
  all \code{NA}, as a joint fit's shared constants, are for every series;
  a table without grouping columns, as \code{tidy()} of a single fit, is
  for every series). So \code{start = coef(joint)} starts each series at
  its joint estimates.

  \strong{Data frames of other classes.} A tibble or a data.table is read
  as the data frame it holds.

  \strong{Workers.} No worker is started that \code{cl} does not ask for:
  the package never starts mirai daemons and never calls
  \code{future::plan()} (it reads the plan). Only the forked workers of
  \code{cl = N} are its own, and they end with the call. Each worker is
  sent only its series' observations, the other arguments and a seed
  (forked workers are sent nothing but the series' number: they inherit
  the data); the function it runs belongs to the package, so nothing of
  the caller's session is sent with it. It sends back each fit without its
  data and prepared series, which the calling process holds already and
  puts back (the same conversion, so the fits are identical to fits made
  in turn). The workers of a cluster are asked once whether they load the
  package; if one cannot, the call stops at once naming it (and its host),
  and so it does when a mirai daemon or a future's worker answers that it
  cannot. Workers on other machines need the package installed there, in
  the same version.

  With \code{cl = "future"}, the series go to the plan's workers in
  chunks, about four per worker, a future per chunk, launched only while
  a worker is free; with a finite \code{timeout}, one series per future.
  Under \code{plan(cluster, workers = cl)} with a cluster of
  \code{\link[parallel]{makeCluster}}, the cluster's workers are run by
  the package itself, as for \code{cl = cl}: once a worker of such a
  cluster has died, \pkg{future} cannot start it again and fails every
  later future on the cluster. So are the workers of
  \code{plan(multisession)}, and of a \code{plan(cluster)} of
  \code{parallelly::makeClusterPSOCK()} or of host names, when
  \code{timeout} is finite (found through \code{future::plan("backend")},
  \pkg{future} 1.40 or later): \pkg{future} reads a worker's reply whole
  with no deadline the package can set (a worker that stops half way
  through one holds the call for as long as its connection's timeout, 30
  days), it starts a lost worker again as it launches the next future and
  waits for it to connect back (for a host cut off by the network,
  \pkg{parallelly}'s connection timeout of two minutes, each time), and a
  deadline per series would take a future per series. So the timeout
  holds for every wait, and costs no more than running without one (600
  small series on 3 workers: 1.1 s, and 1.4 s with no timeout); a lost
  worker is then not started again. Workers busy with futures of the
  user's are left out of the run; with none free the plan is used. With
  \code{timeout = Inf} the plan is used as it is, and \pkg{future} starts
  lost workers again, but for as long as a worker given up by an earlier
  run has not answered what it owed: \pkg{future} counts such a worker
  free and would wait on it, so the package runs the workers then too,
  without it. A future of the user's sent to such a worker waits for it.
  Futures that a run leaves behind (given up after \code{timeout}, or
  left by an interrupt) are asked after by every later run as it waits for
  its own, so that \pkg{future} counts their workers free again as soon
  as they finish. Under other plans (\code{multicore}, \pkg{future.mirai},
  \pkg{future.batchtools}, \pkg{future.callr}) a worker past the timeout
  is given up, but the package cannot bound \pkg{future}'s own reading of
  a result once it has begun, nor its launch of a future on a worker it
  counts free. \pkg{future}'s cluster backend
  collects each worker's garbage after every future unless the plan says
  \code{gc = FALSE}, which costs a few megabytes of messages per future
  (60 series on 6 local workers: 13 s, and 0.8 s with
  \code{plan(cluster, workers = cl, gc = FALSE)}).

  \strong{Random numbers.} Only fits with \code{starts > 1} draw random
  numbers (the jittered starts). Before any fit, one number drawn from the
  caller's generator seeds one L'Ecuyer-CMRG stream per series
  (\code{\link[parallel]{nextRNGStream}}), and each series is fitted from
  its own stream. So \code{set.seed()} before the call makes the fits
  reproducible, and they are identical whether they run in turn, forked,
  on a cluster or under any future plan. The caller's generator, kind
  included, is left as it was, advanced by that one draw. The stream each
  series was fitted from is kept in \code{$seeds}: assigning it to
  \code{.Random.seed} and calling \code{trudavex_fit} on the series' rows
  gives the same fit again.

  \strong{Workers that fail.} Every series' result comes back as it
  finishes, and a worker that dies (killed, out of memory, its host gone)
  or is given up after \code{timeout} costs only the series it was
  fitting: that series is kept as failed, its error saying what happened
  and where, and the series waiting for that worker are fitted by the
  others. This holds on every engine. Later runs use the workers that
  are left: a worker whose connection ended is not used again (its
  cluster can still be stopped with \code{\link[parallel]{stopCluster}}),
  and one that was given up is used again once it has answered what it
  still owed. A mirai daemon that dies fails only its series (mirai's
  dispatcher sends the others to the other daemons); a hung one keeps its
  series until the timeout. mirai gives a daemon its next task only once
  it answered the last, so with \code{timeout = Inf}, when the round trip
  to the daemons is longer than a series takes, a task carries several
  series (a daemon on a far host would otherwise wait a round trip
  between series); when its daemon is lost, they are fitted again one per
  task, so that only a series that fails again is lost. Under a future plan, a chunk whose worker
  failed has its series fitted again one per future.

  A joint or population fit (\code{shared}, \code{random}) needs the
  separate fit of every series it starts from: a series whose worker was
  lost while it was fitted alone is fitted once more on the workers left,
  as a series lost in the rounds of the joint or population fit is, so
  the fit is the one an undisturbed run makes. Forked workers lost as they
  start are left out, with a message, and the others do the work. Only a
  series whose worker is lost a second time ends the fit, with an error
  naming the series and saying that its worker was lost.

  A worker that is silent for \code{control$stallNotice} seconds (default
  60) is named in a message, with the series it holds, on forked
  workers, socket clusters and mirai daemons: with \code{timeout = Inf}
  such a worker is waited for, and this is how to see which it is.

  On a socket cluster the package writes each request and reads each reply
  whole, with interrupts held off for that moment, so an interrupt
  (Ctrl-C) at any time leaves the cluster usable: its workers finish what
  they had been given, and the next run reads those late replies by their
  identity (each request carries one of its run and its series) and drops
  them, so a fit never lands under another series and a healthy worker is
  never refused. Reading or writing a message may take at most 30 s (or
  \code{timeout}, if less, and at least 5 s) once it has begun; a worker
  whose message stops half way (a partition in the middle of a reply) is
  given up. Small requests are sent ahead of a worker's current series, as
  many as its round trip needs to keep it busy; large ones only when it is
  free to read them. Clusters whose nodes have no socket connection (MPI
  and the like) run through \code{\link[parallel]{clusterApplyLB}} and
  cannot honour a \code{timeout}.

  \strong{Several machines.} A PSOCK cluster over ssh, with the package
  installed on every host:
  \preformatted{cl <- parallel::makeCluster(c("host1", "host1", "host2"))
fits <- trudavex_fit_many(d, animal, observed, time, cl = cl, timeout = 60)
parallel::stopCluster(cl)}
  mirai daemons on remote hosts, launched over ssh (the daemons connect
  back to this machine's address and port):
  \preformatted{mirai::daemons(url = mirai::host_url(port = 5555),
               remote = mirai::ssh_config(c("ssh://host1", "ssh://host2")))
fits <- trudavex_fit_many(d, animal, observed, time, cl = "mirai")
mirai::daemons(0)}
  An HPC scheduler through a future backend (\pkg{future.batchtools}
  for Slurm, SGE, PBS; or \pkg{future.mirai}), or mirai's own
  \code{mirai::cluster_config()} for \code{sbatch}:
  \preformatted{future::plan(future.batchtools::batchtools_slurm)
fits <- trudavex_fit_many(d, animal, observed, time, cl = "future")}
  When a host is lost (it dies, or the network to it fails and does not
  heal), the series its workers were fitting are kept as failed, naming
  them; with \code{timeout = Inf} a host that stops answering without its
  connection ending is waited for, so give a \code{timeout} on networks
  that may partition.

  \strong{Progress.} When \pkg{progressr} is installed, each finished
  series is reported to it; it shows progress only under handlers the user
  set (\code{progressr::handlers()}, \code{progressr::with_progress()}).

  \strong{Shared constants.} With \code{shared}, the constants it names
  are estimated once for all series and the others per series, by
  maximising the joint log-likelihood, the sum over the series. Fitted
  alone, many series cannot bound the delay constants (a fast first
  compartment and a longer offset look alike); constants that are
  physical properties the series share are bounded by all of them
  together. The separate fits come first (with the other arguments as
  given, \code{fixed} included); the shared constants start at the median
  of their separate estimates on the unbounded scale, each series' own
  constants are refitted with them held there, and Newton steps on the
  whole vector follow, with a line search on the joint log-likelihood.
  Its Hessian (exact, from each series' likelihood) has one block per series, a shared block and the blocks
  between each series and the shared constants, and nothing else: a step
  is solved through the Schur complement of the shared block, in work
  linear in the number of series, and each step is one round of
  per-series work on \code{cl}, the same work whatever runs it, so the
  result is identical on every engine. The fit is judged as a single fit
  is, per series and for the shared block: the Newton decrement (what a
  further step would gain), a positive definite Hessian (each series'
  block and the Schur complement), its condition, and constants at a
  limit of the model. Use \code{anova(joint)} to test whether the
  constants can be shared.

  \strong{Failures.} A series whose fit stops with an error is kept with
  its error, and a fit whose checks fail with their warnings (see
  \code{trudavex_fit}); the other series go on. \code{print} and
  \code{summary} list both, and \code{trudavex_fit_many} gives one warning
  counting them.
}
\value{
  With \code{random}, \code{trudavex_fit_many} returns a population fit,
  an object of class \code{"trudavex_fit_population"} described with its
  methods in \code{\link{trudavex_fit_population}}.
  With \code{shared}, \code{trudavex_fit_many} returns a joint fit, an
  object of class \code{"trudavex_fit_joint"} described with its methods
  in \code{\link{trudavex_fit_joint}}. Without it,
  \code{trudavex_fit_many} returns an object of class
  \code{"trudavex_fit_many"}, a list with
  \item{fits}{the \code{trudavex_fit} of each series, named by series;
    \code{NULL} where the fit failed. Each fit's \code{call} reads
    \code{trudavex_fit(..., data = subset(data, by == value))}.}
  \item{errors}{the error message of each failed series, \code{NA}
    otherwise.}
  \item{warnings}{for each series, the warnings raised while fitting it and
    those of the fit's checks.}
  \item{series}{a data frame with the grouping values of each series,
    named by series.}
  \item{notes}{for each series, what was left out of its fit (levels it
    lacks); \code{entries}: for such a series, the names in the whole data
    of the table entries of its fit.}
  \item{seeds}{the \code{.Random.seed} each series was fitted from.}
  \item{by, call, engine}{the grouping columns, the call, and how the fits
    ran.}
  \item{settings}{what the series were fitted from, as the call gave it:
    \code{data}, \code{by} and \code{arguments} (the values of the
    arguments in \code{\dots} other than the data columns), from which
    \code{update} and the bootstrap of \code{anova} refit them. A joint
    or population fit keeps them in its \code{separate} fits.}
  \item{parameters}{the parameter table of every fitted series (see
    \code{\link{trudavex_fit}}), \code{part} the series' name and the
    constants named as the whole data names them; \code{coef},
    \code{vcov}, \code{confint} (Wald), \code{tidy} and \code{summary}
    read it.}
  \item{verdicts}{the checks of every fitted series, \code{part} the
    series' name.}
  \item{report}{\code{limits}: the constants at a limit of the model, by
    series (\code{part}, \code{parameter}, \code{side},
    \code{meaning}).}

  \code{coef} returns a data frame: the grouping columns and one column per
  constant, one row per series (\code{NA} for a failed series).
  \code{[[} returns the \code{trudavex_fit} of one series (an error for a
  failed one, and for a name that is not a series), and \code{str} shows the list as it is stored (rather than
  walking the series with \code{[[}). \code{summary} returns, in \code{$table}, one row per series:
  the grouping columns, \code{status} (\code{"trusted"}; \code{"not
  bounded"} when the only failed check is a constant the data do not
  bound, whose limit is stated while the other constants are estimated
  conditional on it; \code{"cannot be trusted"} when another check failed
  or the fit warned; or \code{"not fitted"}), \code{nobs}, \code{logLik},
  the estimates, their
  standard errors (columns \code{"<constant>.se"}) and each check of the
  verdict table as a flag (\code{converged}, \code{positiveDefinite},
  \code{smallGradient}, \code{wellConditioned}, \code{bounded}, ...;
  \code{NA} where not judged), and \code{trusted}; beside the table,
  \code{status} and \code{verdicts} (the verdict table). \code{print}
  shows a constant at a limit as where it went (\code{-> 0}, \code{-> 1},
  \code{-> Inf}), not where the optimiser stopped, and lists the fits with
  a constant the data do not bound apart from those that cannot be
  trusted, a statement that several series share said once for all of
  them. \code{plot} draws one panel per
  constant: the estimate of each
  series with its Wald interval, on a log axis for positive constants
  (fractions between 0 and 1), in symbols by status (filled: passes every
  check; a triangle: a constant the data do not bound; a cross: cannot be
  trusted). The axis spans the estimates and the interval ends within a
  factor of 1000 of them; an interval that reaches further is drawn to the
  edge ending in an arrow, and an estimate at a limit of the model is
  drawn at the edge it went to, in red, with an arrow; a legend under the
  panels names the symbols.
  \code{vcov} returns the covariance of the estimated constants of the
  series asked for, rows named \code{"series:constant"}, block-diagonal
  (series fitted apart are independent), \code{NA} in the rows and
  columns of constants at a limit of the model; without \code{series} it
  refuses more than 2,000 parameters.
  \code{tidy} returns one block of rows per fitted series (the grouping
  columns, \code{effect} (\code{"own"}), \code{term}, \code{estimate},
  \code{std.error}, and with \code{conf.int = TRUE} \code{conf.low} and
  \code{conf.high}; a constant at a limit has its row, with \code{NA}
  standard error); \code{augment} the observations on the data's rows
  (see \code{\link{trudavex_fit_rows}});
  \code{glance} one row per series: the grouping columns, then the
  columns of a single fit's \code{glance} (\code{NA} figures and the
  status \code{"not fitted"} for a failed series, whose error is in
  \code{$errors}). Both are methods of the \pkg{generics}
  functions, registered when that package is loaded.

  \code{logLik} returns the log-likelihood of each series as a named
  vector (\code{NA} for a failed series) with attributes \code{df} and
  \code{nobs}, vectors too; \code{nobs}, \code{AIC} and \code{BIC} return
  named vectors. \code{confint} returns a long data frame: the grouping
  columns, \code{parameter}, \code{lower} and \code{upper}, one row per
  estimated constant of each fitted series (\code{NA} Wald ends for one at
  a limit, and for one the data barely inform: see \code{informed} in
  \code{\link{trudavex_checks}}), with the level as attribute \code{"level"}. \code{fitted}, \code{residuals}, \code{predict},
  \code{simulate} and \code{augment} answer in the rows of the data (or
  of \code{newdata}), in that data frame's order, \code{NA} observations
  and the rows of failed series kept as rows: \code{fitted} and
  \code{residuals} a vector named by the data's row names,
  \code{predict} the grouping columns and the columns of
  \code{\link{predict.trudavex_fit}} (see
  \code{\link{trudavex_fit_rows}}). \code{as.data.frame} returns the
  table of \code{summary}, and \code{trudavex_checks} the verdict table
  of every series (see \code{\link{trudavex_checks}}) with the series as
  its \code{part}: a fitted series' rows, and a row \code{warnings}; a
  failed series one row \code{fitted}, with its error. A series whose
  log-likelihood is unbounded is named there, with the observations
  responsible. \code{anova} of the separate fits and a
  joint fit of the same series, in either order, is the test of
  \code{\link[=trudavex_fit_joint]{anova.trudavex_fit_joint}}.
  \code{\link[=update.trudavex_fitted]{update}} refits with any
  argument changed (\code{cl}, \code{shared}, \code{start},
  \code{fixed}, ...), the others as the fit took them.
}
\seealso{\code{trudavex_fit}, \code{\link{trudavex_fit_joint}},
  \code{\link{trudavex_fit_population}}, \code{\link[parallel]{makeForkCluster}}, \code{\link[parallel]{makeCluster}}}
\examples{
# Four animals, each a series of its own: the example's schedule and
# constants, with the second rate and the production scale varying between
# animals.
constants <- attr(trudavex_example, "constants")
set.seed(1)
d <- do.call(rbind, lapply(c("ada", "bo", "cy", "di"), function(animal) {
  k <- constants
  k$secondRate <- k$secondRate * exp(rnorm(1, sd = 0.2))
  k$productionScale <- k$productionScale * exp(rnorm(1, sd = 0.2))
  model <- trudavex(do.call(trudavex_params, k), trudavex_example$time,
                    trudavex_example$multiplier, trudavex_example$retention)
  data.frame(animal = animal,
             trudavex_example[c("time", "multiplier", "retention")],
             observed = model[, "output"] +
               rnorm(nrow(model), sd = sqrt(model[, "totalVariance"])))
}))
set.seed(2)
m <- trudavex_fit_many(d, animal, observed, time, multiplier, retention)
m
coef(m)[, c("animal", "secondRate", "productionScale")]
summary(m)$table[, c("status", "secondRate", "secondRate.se", "trusted")]
confint(m, parm = "secondRate")
AIC(m)
head(fitted(m))
m[["cy"]]
plot(m, parm = c("secondRate", "productionScale"))
\donttest{
# The same fits by two forked workers (in turn on Windows).
set.seed(2)
m2 <- trudavex_fit_many(d, animal, observed, time, multiplier, retention,
                        cl = 2)
identical(coef(m2), coef(m))
}
}
\keyword{models}
