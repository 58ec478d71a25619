# Where jmespath_file() reads from: a file (compressed or not), a URL or a
# connection, read as bytes so that only a line feed ends a line and a NUL
# byte can be reported rather than lost.

# `path` as a source: its kind, what it is, and how errors name it.
check_source <- function(path) {
  if (inherits(path, "connection")) {
    if (isOpen(path) && summary(path)[["text"]] == "text") {
      abort_argument(paste(
        "`path` is a connection open in text mode; pass it unopened, or open it",
        "with `open = \"rb\"`, so that it is read as bytes."), NULL)
    }
    return(list(kind = "connection", connection = path,
                label = sprintf("connection `%s`", summary(path)[["description"]])))
  }
  check_string(path, "path", call = NULL)
  path <- as.character(path)
  if (grepl("^(https?|ftps?)://", path)) return(list(kind = "url", path = path, label = sprintf("`%s`", path)))
  check_readable(path)
  list(kind = "file", path = path, label = sprintf("`%s`", path))
}

check_readable <- function(path) {
  problem <- if (!file.exists(path)) {
    "the file does not exist"
  } else if (dir.exists(path)) {
    "it is a directory"
  } else if (file.access(path, 4) != 0) {
    "the file is not readable"
  }
  if (!is.null(problem)) {
    stop(errorCondition(sprintf("Can't read `%s`: %s.", path, problem),
                        class = c("vellomar_error_file", "vellomar_error"), call = NULL,
                        path = path))
  }
}

file_error <- function(source, problem, line = NULL) {
  reached <- if (!is.null(line)) sprintf(" (read up to line %d)", line) else ""
  errorCondition(
    sprintf("%s is damaged%s: %s", capitalise(source$label), reached, problem),
    class = c("vellomar_error_file", "vellomar_error"), call = NULL,
    path = source$path %||% source$label, line = line, reason = problem
  )
}

cannot_open <- function(source, condition) {
  stop(errorCondition(sprintf("Can't read %s: %s", source$label, conditionMessage(condition)),
                      class = c("vellomar_error_file", "vellomar_error"), call = NULL,
                      path = source$path %||% source$label))
}

damaged_warning <- function(error) {
  warningCondition(
    sprintf("%s; the records read before the damage are returned.", conditionMessage(error)),
    class = c("vellomar_warning_damaged", "vellomar_warning"), call = NULL,
    path = error$path, line = error$line
  )
}

capitalise <- function(x) paste0(toupper(substr(x, 1, 1)), substring(x, 2))

# A reader of the source's bytes: read(n), read_all(), bytes() (read so
# far), size() (the total where known), damage() (NULL, or what is wrong
# with the file) and close().
#
# R's connections read a cut or corrupt compressed file without a word (or
# with bare warnings). Reading errors and warnings are reported as damage,
# and a compressed local file is also tested by its own tool (`gzip -t`,
# `bzip2 -t`, `xz -t`, which check the end-of-stream marker and the
# checksums) in a forked process while it is read, so on a machine with a
# spare core the test costs little time.
open_source <- function(source) {
  con <- tryCatch(
    switch(source$kind,
      connection = source$connection,
      url = gzcon(url(source$path, open = "rb")),
      file = gzfile(source$path, open = "rb")
    ),
    error = function(e) cannot_open(source, e),
    warning = function(w) cannot_open(source, w))
  opened_here <- source$kind != "connection" || !isOpen(con)
  if (opened_here && !isOpen(con)) open(con, "rb")
  test <- if (source$kind == "file") start_compression_test(source$path)
  read_bytes <- 0
  problems <- character()
  read <- function(n) {
    block <- withCallingHandlers(
      tryCatch(readBin(con, "raw", n), error = function(e) {
        problems <<- c(problems, conditionMessage(e))
        raw()
      }),
      warning = function(w) {
        problems <<- c(problems, conditionMessage(w))
        invokeRestart("muffleWarning")
      })
    read_bytes <<- read_bytes + length(block)
    if (!is.null(test)) poll_pool()
    block
  }
  list(
    read = read,
    read_all = function() {
      blocks <- list()
      repeat {
        block <- read(2^24)
        if (length(block) == 0) break
        blocks[[length(blocks) + 1L]] <- block
      }
      do.call(c, c(list(raw()), blocks))
    },
    bytes = function() read_bytes,
    size = function() if (source$kind == "file" && is.null(test)) file.size(source$path) else NA,
    damage = function() {
      tested <- if (!is.null(test)) finish_compression_test(test)
      test <<- NULL
      problems <- unique(c(problems, tested))
      if (length(problems) > 0) paste(problems, collapse = "; ")
    },
    close = function() {
      if (!is.null(test)) cancel_jobs(list(test$ticket))
      if (opened_here) close(con)
    }
  )
}

# The tool that tests a compressed file, found by the file's first bytes.
compression_tool <- function(path) {
  magic <- readBin(path, "raw", 6L)
  starts <- function(bytes) length(magic) >= length(bytes) && all(magic[seq_along(bytes)] == bytes)
  if (starts(as.raw(c(0x1f, 0x8b)))) return("gzip")
  if (starts(charToRaw("BZh"))) return("bzip2")
  if (starts(as.raw(c(0xfd, 0x37, 0x7a, 0x58, 0x5a, 0x00)))) return("xz")
  NULL
}

# The test runs in a worker while the file is read here.
start_compression_test <- function(path) {
  tool <- compression_tool(path)
  if (is.null(tool) || !nzchar(Sys.which(tool))) return(NULL)
  list(tool = tool, ticket = submit_job(job("test_compression", list(tool, path))))
}

test_compression <- function(tool, path) {
  suppressWarnings(system2(tool, c("-t", "--", shQuote(path)), stdout = TRUE, stderr = TRUE))
}

finish_compression_test <- function(test) {
  output <- outcome_value(collect_job(test$ticket))
  status <- attr(output, "status")
  if (is.null(status) || status == 0) return(NULL)
  said <- sub("^[^:]*: (.*: )?", "", output[nzchar(output)])
  sprintf("`%s -t` says %s", test$tool, paste(said, collapse = "; "))
}

start_progress <- function(reader) {
  total <- reader$size()
  if (is.na(total)) {
    cli::cli_progress_bar(
      format = "{cli::pb_spin} {cli::pb_current_bytes} read, {cli::pb_rate_bytes}",
      total = NA, clear = TRUE, .auto_close = FALSE)
  } else {
    cli::cli_progress_bar(
      format = "{cli::pb_bar} {cli::pb_current_bytes} of {cli::pb_total_bytes}, {cli::pb_rate_bytes}, {cli::pb_eta}",
      total = total, clear = TRUE, .auto_close = FALSE)
  }
}
