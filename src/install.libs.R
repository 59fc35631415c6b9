# The package has two shared libraries (see Makevars); both go into libs/.
files <- paste0(c("TrudavexT", "TrudavexTfit"), SHLIB_EXT)
dest <- file.path(R_PACKAGE_DIR, paste0("libs", R_ARCH))
dir.create(dest, recursive = TRUE, showWarnings = FALSE)
file.copy(files, dest, overwrite = TRUE)
if (file.exists("symbols.rds"))
  file.copy("symbols.rds", dest, overwrite = TRUE)
