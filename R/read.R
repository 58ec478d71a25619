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
  if (is_url(path)) return(list(kind = "url", path = path, label = sprintf("`%s`", path)))
  check_readable(path)
  check_format(path)
  list(kind = "file", path = path, label = sprintf("`%s`", path))
}

# Compressed formats R cannot read would otherwise reach the parser as
# bytes ("NUL byte at byte 9 of the line").
check_format <- function(path) {
  format <- switch(if (is_plain_file(path)) compression_format(path) else "",
    zstd = "zstd-compressed, which vellomar does not read: decompress it first (`zstd -d`)",
    zip = "a zip archive, which vellomar does not read: extract the file first (`unzip()`)",
    NULL)
  if (!is.null(format)) {
    stop(new_condition("file", sprintf("Can't read `%s`: it is %s.", path, format), path = path))
  }
}

is_url <- function(x) grepl("^(https?|ftps?)://", x, useBytes = TRUE)

check_readable <- function(path) {
  problem <- if (!file.exists(path)) {
    "the file does not exist"
  } else if (dir.exists(path)) {
    "it is a directory"
  } else if (file.access(path, 4) != 0) {
    "the file is not readable"
  }
  if (!is.null(problem)) {
    stop(new_condition("file", sprintf("Can't read `%s`: %s.", path, problem), path = path))
  }
}

file_error <- function(source, problem, line = NULL) {
  reached <- if (!is.null(line)) sprintf(" (read up to line %d)", line) else ""
  new_condition("file", sprintf("%s is damaged%s: %s", capitalise(source$label), reached, problem),
                path = source$path %||% source$label, line = line, reason = problem)
}

cannot_open <- function(source, condition) {
  stop(new_condition("file", sprintf("Can't read %s: %s", source$label, conditionMessage(condition)),
                     path = source$path %||% source$label))
}

damaged_warning <- function(error, corrupt = FALSE) {
  kept <- if (corrupt) {
    "no record is returned, since data decompressed from a damaged file may be made up: every line read is a failure"
  } else if (isTRUE(error$line > 0)) {
    sprintf("lines 1 to %d, read before the damage, are returned, each with its value or its failure", error$line)
  } else {
    "no line was read before the damage"
  }
  new_condition("damaged", sprintf("%s; %s.", conditionMessage(error), kept), path = error$path, line = error$line)
}

capitalise <- function(x) paste0(toupper(substr(x, 1, 1)), substring(x, 2))

# A reader of the source's bytes: read(n), read_all(limit), bytes() (read
# so far), size() (the size of the source where known: for a compressed
# file, its compressed size), progress() (how much of size() is read),
# compressed (whether the file is a compressed one),
# cut() (whether reading stopped on an error), damage() (NULL, or what is
# wrong with the file) and close().
#
# R's connections read a cut or corrupt compressed file without a word (or
# with bare warnings). Reading errors and warnings are reported as damage,
# and a compressed local file is also tested by its own tool (`gzip -t`,
# `bzip2 -t`, `xz -t`, which check the end-of-stream marker and the
# checksums) in a worker process while it is read, so on a machine with a
# spare core the test costs little time. A path is opened once, so that a
# named pipe can be read too.
open_source <- function(source, budget = NULL) {
  opened <- tryCatch(
    switch(source$kind,
      connection = list(con = source$connection),
      url = open_url(source$path, budget),
      file = open_local(source$path, budget)
    ),
    error = function(e) cannot_open(source, e),
    warning = function(w) cannot_open(source, w))
  con <- opened$con
  transfer <- opened$transfer
  pipe <- isTRUE(opened$pipe)
  writer_seen <- FALSE
  early <- opened$first %||% raw()
  opened_here <- source$kind != "connection" || (!is.null(con) && !isOpen(con))
  if (opened_here && !is.null(con) && !isOpen(con)) open(con, "rb")
  plain <- source$kind == "file" && is_plain_file(source$path)
  # a compressed file, or a connection that decompresses one: a file's
  # connection is tested as the file is
  tested_path <- if (plain) source$path else compressed_file_of(con)
  compressed <- !is.null(tested_path) && !is.null(compression_tool(tested_path))
  inflating <- compressed || inherits(con, c("gzfile", "bzfile", "xzfile", "gzcon"))
  test <- if (compressed) start_compression_test(tested_path)
  tested <- character()
  # how far into a compressed file reading has come, where the system shows it
  position <- if (compressed) descriptor_position(tested_path)
  read_bytes <- 0
  problems <- character()
  # a transfer's error comes after the bytes that arrived before it
  read_arriving <- function(n) {
    bytes <- transfer$read(n)
    if (length(bytes) == 0 && !is.null(transfer$error())) stop(transfer$error(), call. = FALSE)
    bytes
  }
  # A named pipe read without blocking gives no bytes both before its
  # writer comes and at its end, and an error while the writer is there
  # and has sent nothing: the wait is here, where the budget can cut it.
  read_piped <- function(n) {
    repeat {
      bytes <- tryCatch(readBin(con, "raw", n), error = function(e) NULL)
      if (is.null(bytes)) {
        writer_seen <<- TRUE
      } else if (length(bytes) > 0) {
        writer_seen <<- TRUE
        return(bytes)
      } else if (writer_seen) {
        return(bytes)
      }
      check_session(budget)
      Sys.sleep(0.01)
    }
  }
  read <- function(n) {
    block <- withCallingHandlers(
      tryCatch(if (!is.null(transfer)) read_arriving(n) else if (pipe) read_piped(n) else readBin(con, "raw", n),
               error = function(e) {
        if (inherits(e, "vellomar_error_budget")) stop(e)
        problems <<- c(problems, conditionMessage(e))
        raw()
      }),
      warning = function(w) {
        problems <<- c(problems, conditionMessage(w))
        invokeRestart("muffleWarning")
      })
    if (length(early) > 0) {
      block <- c(early, block)
      early <<- raw()
    }
    read_bytes <<- read_bytes + length(block)
    if (!is.null(test)) poll_pool()
    # a budget bounds the reading too: a stream without end, or a small
    # file that decompresses to a great one
    check_session(budget, coming = length(block))
    block
  }
  list(
    read = read,
    read_all = function(limit) {
      blocks <- list()
      total <- 0
      repeat {
        block <- read(min(2^24, limit + 1 - total))
        if (length(block) == 0) break
        blocks[[length(blocks) + 1L]] <- block
        total <- total + length(block)
        if (total > limit) stop(too_large(source, limit))
      }
      do.call(c, c(list(raw()), blocks))
    },
    bytes = function() read_bytes,
    size = function() if (!is.null(tested_path) && (!compressed || !is.null(position))) file.size(tested_path) else NA,
    # bytes of the source read so far: for a compressed file, compressed bytes
    progress = function() if (!is.null(position)) position() else read_bytes,
    compressed = compressed,
    cut = function() length(problems) > 0,
    damage = function() {
      if (!is.null(test)) tested <<- finish_compression_test(test) %||% character()
      test <<- NULL
      problems <- unique(c(problems, tested))
      if (length(problems) > 0) paste(problems, collapse = "; ")
    },
    # Whether the damage may have made up data: decompressed data that
    # failed a check, where data that only ends early is what it is. Without
    # a tool's word, any damage of a decompressed stream counts.
    corrupt = function() {
      if (!inflating || (length(problems) == 0 && length(tested) == 0)) return(FALSE)
      if (length(tested) == 0) return(TRUE)
      !all(grepl(cut_short, tested, ignore.case = TRUE))
    },
    close = function() {
      if (!is.null(test)) test$scheduler$cancel()
      if (!is.null(transfer)) transfer$close()
      if (opened_here && !is.null(con)) close(con)
    }
  )
}

# What the compression tools say of a stream that only ends early.
cut_short <- "unexpected end of file|file ends unexpectedly|unexpected end of input"

# The file a decompressing connection reads, where it names one.
compressed_file_of <- function(con) {
  if (!inherits(con, c("gzfile", "bzfile", "xzfile"))) return(NULL)
  path <- summary(con)[["description"]]
  if (isTRUE(file.exists(path)) && is_plain_file(path)) path
}

# The whole of `source` as bytes, at most `limit` of them; a damaged file
# is an error.
read_whole_source <- function(source, limit, budget = NULL) {
  reader <- open_source(source, budget)
  on.exit(reader$close())
  block <- reader$read_all(limit)
  damage <- reader$damage()
  if (!is.null(damage)) stop(file_error(source, damage))
  block
}

# A plain file is read through gzfile(), which also reads a plain one. A
# named pipe read under a budget is opened without blocking, so that a
# writer that waits cannot hold the call past its time.
open_local <- function(path, budget = NULL) {
  if (is_plain_file(path)) return(list(con = gzfile(path, open = "rb")))
  if (!is.null(budget) && is_named_pipe(path)) {
    return(list(con = fifo(path, open = "rb", blocking = FALSE), pipe = TRUE))
  }
  list(con = file(path, open = "rb", raw = TRUE))
}

is_named_pipe <- function(path) {
  .Platform$OS.type == "unix" && nzchar(Sys.which("test")) &&
    identical(suppressWarnings(system2("test", c("-p", shQuote(path)))), 0L)
}

# A file with bytes of its own on disk. A named pipe or a device is read
# as it comes, uncompressed: gzfile() would read its first bytes twice.
is_plain_file <- function(path) isTRUE(file.size(path) > 0)

# A URL is read through curl's multi interface, which hands over each
# piece as it arrives: what has arrived is read even when the transfer is
# cut or stalls (silent for `getOption("timeout")` seconds). A
# gzip-compressed one is read with R's gzcon() over url() instead (from its
# first bytes: the server need not say it is compressed).
open_url <- function(path, budget = NULL) {
  transfer <- start_transfer(path, budget)
  first <- transfer$read(2L)
  if (!is.null(transfer$error()) && length(first) == 0) stop(transfer$error(), call. = FALSE)
  status <- transfer$status()
  if (!is.na(status) && status >= 400) stop(sprintf("HTTP status %d", status), call. = FALSE)
  if (length(first) == 2 && all(first == as.raw(c(0x1f, 0x8b)))) {
    transfer$close()
    return(list(con = gzcon(url(path, open = "rb"))))
  }
  list(transfer = transfer, first = first)
}

# read(n): up to `n` bytes, waiting only until at least one has arrived (or
# none at the end); error(): what stopped the transfer, if anything did.
start_transfer <- function(path, budget = NULL) {
  pool <- curl::new_pool()
  handle <- curl::new_handle(url = path)
  state <- new.env(parent = emptyenv())
  state$pieces <- list()
  state$done <- FALSE
  state$error <- NULL
  curl::multi_add(handle, pool = pool,
    data = function(piece, final) {
      if (length(piece) > 0) state$pieces[[length(state$pieces) + 1L]] <- piece
    },
    done = function(response) state$done <- TRUE,
    fail = function(message) {
      state$done <- TRUE
      state$error <- message
    })
  stall <- getOption("timeout", 60)
  read <- function(n) {
    quiet_since <- elapsed_now()
    # curl's own wait can take a second whatever its timeout, so the
    # transfer is moved on without one, and the wait is here
    while (length(state$pieces) == 0 && !state$done) {
      curl::multi_run(timeout = 0, pool = pool)
      if (length(state$pieces) > 0 || state$done) break
      if (time_left(budget) <= 0) {
        curl::multi_cancel(handle)
        check_session(budget)
      }
      if (elapsed_now() - quiet_since > stall) {
        state$error <- sprintf("no data arrived for %s seconds (the option `timeout`)", format(stall))
        state$done <- TRUE
        curl::multi_cancel(handle)
      }
      Sys.sleep(0.01)
    }
    bytes <- do.call(c, c(list(raw()), state$pieces))
    state$pieces <- list()
    if (length(bytes) > n) {
      state$pieces <- list(bytes[-seq_len(n)])
      bytes <- bytes[seq_len(n)]
    }
    bytes
  }
  list(
    read = read,
    error = function() if (length(state$pieces) == 0) state$error,
    status = function() {
      code <- curl::handle_data(handle)$status_code
      if (is.null(code) || code == 0) NA_integer_ else as.integer(code)
    },
    close = function() if (!state$done) curl::multi_cancel(handle)
  )
}

too_large <- function(source, limit, line = NULL) {
  what <- if (is.null(line)) "holds more than" else sprintf("has a line (line %d) longer than", line)
  new_condition("file", sprintf("%s %s `max_size` (%s); raise `max_size` to read it.",
                                capitalise(source$label), what, format_bytes(limit)),
                path = source$path %||% source$label, line = line)
}

# How a file is compressed, from its first bytes: "gzip", "bzip2", "xz",
# "zstd", "zip" or "" for none of them.
compression_format <- function(path) {
  magic <- readBin(path, "raw", 6L)
  starts <- function(bytes) length(magic) >= length(bytes) && all(magic[seq_along(bytes)] == bytes)
  if (starts(as.raw(c(0x1f, 0x8b)))) return("gzip")
  if (starts(charToRaw("BZh"))) return("bzip2")
  if (starts(as.raw(c(0xfd, 0x37, 0x7a, 0x58, 0x5a, 0x00)))) return("xz")
  if (starts(as.raw(c(0x28, 0xb5, 0x2f, 0xfd)))) return("zstd")
  if (starts(as.raw(c(0x50, 0x4b, 0x03, 0x04)))) return("zip")
  ""
}

# The tool that tests a compressed file R reads, or NULL.
compression_tool <- function(path) {
  format <- compression_format(path)
  if (format %in% c("gzip", "bzip2", "xz")) format
}

# The test runs in a worker while the file is read here.
start_compression_test <- function(path) {
  tool <- compression_tool(path)
  if (is.null(tool) || !nzchar(Sys.which(tool))) return(NULL)
  test <- new.env(parent = emptyenv())
  test$tool <- tool
  test$scheduler <- new_scheduler(function(output) {
    test$output <- output
    TRUE
  }, in_workers = TRUE)
  test$scheduler$add(job("test_compression", list(tool, path)))
  test
}

test_compression <- function(tool, path) {
  suppressWarnings(system2(tool, c("-t", "--", shQuote(path)), stdout = TRUE, stderr = TRUE))
}

finish_compression_test <- function(test) {
  test$scheduler$finish()
  output <- test$output
  status <- attr(output, "status")
  if (is.null(status) || status == 0) return(NULL)
  said <- sub("^[^:]*: (.*: )?", "", output[nzchar(output)])
  # bzip2 adds advice on recovering the rest
  said <- said[!grepl("bzip2recover|undamaged sections", said)]
  sprintf("`%s -t` says %s", test$tool, paste(said, collapse = "; "))
}

# The offset of this process's one open descriptor of `path`, as a
# function, from /proc (Linux); NULL where it cannot be seen. It tells how
# many compressed bytes a decompressing connection has read.
descriptor_position <- function(path) {
  if (!dir.exists("/proc/self/fdinfo")) return(NULL)
  descriptors <- list.files("/proc/self/fd", full.names = TRUE)
  fd <- basename(descriptors[which(Sys.readlink(descriptors) == normalizePath(path))])
  if (length(fd) != 1) return(NULL)
  info <- file.path("/proc/self/fdinfo", fd)
  function() {
    pos <- grep("^pos:", tryCatch(readLines(info, warn = FALSE), error = function(e) ""), value = TRUE)
    if (length(pos) == 1) as.numeric(sub("^pos:\\s*", "", pos)) else 0
  }
}

start_progress <- function(reader) {
  total <- reader$size()
  if (is.na(total)) {
    cli::cli_progress_bar(
      format = "{cli::pb_spin} {cli::pb_current_bytes} read, {cli::pb_rate_bytes}",
      total = NA, clear = TRUE, auto_terminate = FALSE, .auto_close = FALSE)
  } else {
    cli::cli_progress_bar(
      format = paste0("{cli::pb_bar} {cli::pb_current_bytes} of {cli::pb_total_bytes}",
                      if (reader$compressed) " compressed", ", {cli::pb_rate_bytes}, {cli::pb_eta}"),
      total = total, clear = TRUE, auto_terminate = FALSE, .auto_close = FALSE)
  }
}
