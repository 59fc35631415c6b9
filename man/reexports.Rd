\docType{import}
\name{reexports}
\alias{reexports}
\alias{fixef}
\alias{ranef}
\alias{VarCorr}
\title{Objects exported from other packages}
\keyword{internal}
\description{
These objects are imported from other packages. Follow the links
below to see their documentation.

\describe{
  \item{nlme}{\code{\link[nlme]{fixef}}, \code{\link[nlme]{ranef}},
    \code{\link[nlme]{VarCorr}}}
}

Their methods for population fits are described in
\code{\link{trudavex_fit_population}}.
}
