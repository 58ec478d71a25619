ndjson_lines <- c('{"id": 1, "who": "ada"}', "", '{"id": 2, "who": "bj\u00f6rn"}', "  ",
                  '{"id": 3}', '{"id": 4, "who": "dai"}')


write_lines <- function(lines, compress = "none", fileext = ".ndjson") {
  path <- tempfile(fileext = fileext)
  con <- switch(compress,
    none = file(path, "wb"), gzip = gzfile(path, "wb"),
    bzip2 = bzfile(path, "wb"), xz = xzfile(path, "wb")
  )
  writeLines(enc2utf8(lines), con, useBytes = TRUE)
  close(con)
  path
}

test_that("NDJSON files give one result per non-blank line, compressed or not", {
  expected <- c("ada", "bj\u00f6rn", NA, "dai")
  for (compress in c("none", "gzip", "bzip2", "xz")) {
    path <- write_lines(ndjson_lines, compress)
    expect_identical(jmespath_file(path, "who", ndjson = TRUE), expected, label = compress)
    # and the same as the lines handed to jmespath_search()
    expect_identical(jmespath_file(path, "who", ndjson = TRUE),
                     unname(jmespath_search(ndjson_lines[grepl("\\S", ndjson_lines)], "who")))
  }
})

test_that("the progress of a compressed file counts compressed bytes, so the bar knows its end", {
  skip_if_not(dir.exists("/proc/self/fdinfo"), "descriptor offsets are read from /proc")
  lines <- sprintf('{"id": %d, "text": "%s"}', 1:100000, strrep("a", 40))
  for (compress in c("gzip", "xz")) {
    path <- write_lines(lines, compress)
    reader <- open_source(check_source(path))
    expect_identical(reader$size(), file.size(path))
    reader$read(2^20)
    expect_true(reader$progress() > 0 && reader$progress() < file.size(path), label = compress)
    while (length(reader$read(2^22)) > 0) NULL
    expect_identical(reader$progress(), file.size(path))
    reader$close()
  }
  # the bar runs to its end, past the updates that follow the last bytes
  old <- options(cli.progress_show_after = 0, cli.dynamic = FALSE)
  on.exit(options(old))
  shown <- capture.output(type = "message", {
    ids <- jmespath_file(path, "id", ndjson = TRUE, progress = TRUE, chunk_size = 1000)
  })
  expect_identical(length(ids), 100000L)
  expect_match(paste(shown, collapse = "\n"), "kB of .* kB compressed")
})

test_that("files larger than a chunk read the same as in one go", {
  lines <- sprintf('{"n": %d, "even": %s}', 1:95, ifelse(1:95 %% 2 == 0, "true", "false"))
  path <- write_lines(lines, "gzip")
  expect_identical(jmespath_file(path, "n", ndjson = TRUE, chunk_size = 7),
                   as.character(1:95))
  expect_identical(jmespath_file(path, "even", ndjson = TRUE, chunk_size = 7, as = "R"),
                   1:95 %% 2 == 0)
})

test_that("lines read in blocks come out as written, with a character cut at a block's end", {
  wide <- sprintf('{"i": %d, "s": "%s"}', 1:4000, strrep("\u65e5\u00e9", 350))
  # a carriage return inside a line; the # of the others becomes a byte of
  # invalid UTF-8 and a NUL
  odd <- c('{"s":\r"cr"}', '{"s": "caf#"}', '{"s": "nul#"}')
  # workers read larger blocks after the first; Windows has none
  for (workers in c(1, if (.Platform$OS.type != "windows") 2)) {
    size <- vellomar:::block_step
    lines <- c(wide[seq_len(ceiling(1.5 * size / nchar(wide[[1]], "bytes")))], odd, wide[1:3])
    # leading blanks move the lines until the first block ends inside a character
    for (pad in 0:3) {
      bytes <- charToRaw(paste0(strrep(" ", pad), paste(lines, collapse = "\n"), "\n"))
      if (bitwAnd(as.integer(bytes[[size + 1]]), 0xC0L) == 0x80L) break
    }
    expect_identical(bitwAnd(as.integer(bytes[[size + 1]]), 0xC0L), 0x80L)
    marks <- grepRaw("#", bytes, fixed = TRUE, all = TRUE)
    bytes[marks] <- as.raw(c(0xE9, 0))
    path <- tempfile(fileext = ".ndjson")
    writeBin(bytes, path)
    expect_warning(res <- jmespath_file(path, "s", ndjson = TRUE, on_error = "na", workers = workers),
                   "2 of")
    bad <- length(lines) - 4:3
    expected <- jmespath_search(lines[-bad], "s")
    expect_identical(without_failures(res)[-bad], expected)
    expect_identical(jmespath_failures(res)$line, bad)
    expect_match(jmespath_failures(res)$message[[1]], "Invalid UTF-8")
    expect_match(jmespath_failures(res)$message[[2]], "NUL byte")
  }
})

test_that("a JSON file is one document", {
  path <- write_lines(c("{", '  "a": [1, 2],', '  "b": "text"', "}"), "gzip", ".json.gz")
  expect_identical(jmespath_file(path, "a[1]"), "2")
  # one element per document, as jmespath_search() gives
  expect_identical(jmespath_file(path, "a", as = "R"), list(1:2))
  expect_identical(jmespath_file(path, "b", as = "R"), jmespath_search('{"b": "text"}', "b", as = "R"))
  orders <- system.file("extdata", "orders.json", package = "vellomar")
  expect_identical(jmespath_file(orders, "length(orders)"), "4")
})

test_that("file errors name the file and the line", {
  path <- write_lines(c('{"a": 1}', "", '{"a": }', '{"a": 4}'))
  err <- expect_error(jmespath_file(path, "a", ndjson = TRUE), class = "vellomar_error_query")
  expect_identical(conditionMessage(err),
                   sprintf("Line 3 of `%s`: Expected value at line 1 and column 7", path))
  expect_identical(err$line, 3L)
  expect_identical(err$index, 3L)
  # line numbers count in the file, not in the chunk read
  err <- expect_error(jmespath_file(path, "a", ndjson = TRUE, chunk_size = 2))
  expect_identical(c(err$index, err$line), c(3L, 3L))
  expect_warning(res <- jmespath_file(path, "a", ndjson = TRUE, on_error = "na"),
                 "1 of 3 documents failed and gave `NA`; the first: Line 3 of")
  expect_identical(without_failures(res), c("1", NA, "4"))
  # the element, and the line it stands on after the blank one
  expect_identical(jmespath_failures(res),
                   data.frame(index = 2L, line = 3L, message = "Expected value at line 1 and column 7"))
  expect_identical(jmespath_failures(), jmespath_failures(res))
  whole <- write_lines(c("{", '  "a": 1,', "}"), fileext = ".json")
  expect_error(jmespath_file(whole, "a"),
               sprintf("^Extra comma at line 3 and column %d$", by_release(1, "1.0.0" = 2)))
  expect_error(jmespath_file(path, "a)", ndjson = TRUE), class = "vellomar_error_expression")
})

test_that("missing and unreadable paths are clear errors", {
  missing <- file.path(tempdir(), "no-such-file.json")
  expect_error(jmespath_file(missing, "a"),
               sprintf("Can't read `%s`: the file does not exist.", missing), fixed = TRUE,
               class = "vellomar_error_file")
  expect_error(jmespath_file(tempdir(), "a"), "it is a directory", class = "vellomar_error_file")
  expect_error(jmespath_file(c("a", "b"), "a"), class = "vellomar_error_argument")
  expect_error(jmespath_file(missing, "a", chunk_size = 0), class = "vellomar_error_argument")
})

test_that("an empty NDJSON file gives an empty result", {
  path <- write_lines(character(0))
  expect_identical(jmespath_file(path, "a", ndjson = TRUE), character(0))
  expect_identical(jmespath_file(path, "a", ndjson = TRUE, as = "R"), logical())
})

test_that("chunk_size is a whole number from 1 to a million, or one classed error", {
  path <- write_lines(c('{"a": 1}', '{"a": 2}'))
  expect_identical(jmespath_file(path, "a", ndjson = TRUE, chunk_size = 1), c("1", "2"))
  expect_identical(jmespath_file(path, "a", ndjson = TRUE, chunk_size = 1e6), c("1", "2"))
  for (bad in list(0, 1.5, -1, 1e10, Inf, NaN, NA, "10", c(1, 2), NULL)) {
    err <- expect_error(jmespath_file(path, "a", ndjson = TRUE, chunk_size = bad),
                        class = "vellomar_error_argument", label = deparse(bad))
    expect_match(conditionMessage(err), "^`chunk_size` must be a whole number from 1 to 1,000,000, not ")
  }
  expect_error(jmespath_file(path, "a", ndjson = TRUE, chunk_size = 1.5), "not 1.5.", fixed = TRUE)
})

test_that("character subclasses are strings", {
  path <- write_lines('{"a": 1}')
  expect_identical(jmespath_file(structure(path, class = c("fs_path", "character")), "a"), "1")
  glued <- structure("a", class = c("glue", "character"))
  expect_identical(jmespath_search('{"a": 1}', glued), "1")
  expect_identical(jmespath_file(path, glued), "1")
})

# Damaged copies of a file of `n` records: cut at 90%, and with bytes
# overwritten in the middle.
damaged_copies <- function(compress, n = 5000) {
  path <- write_lines(sprintf('{"n": %d, "pad": "%s"}', seq_len(n), strrep("x", 20)), compress)
  bytes <- readBin(path, "raw", file.size(path))
  cut <- tempfile(fileext = ".ndjson")
  writeBin(bytes[seq_len(floor(length(bytes) * 0.9))], cut)
  corrupt <- tempfile(fileext = ".ndjson")
  middle <- length(bytes) %/% 2
  bytes[middle + 0:40] <- as.raw(0x55)
  writeBin(bytes, corrupt)
  list(cut = cut, corrupt = corrupt)
}

test_that("a cut or corrupt compressed file is an error that names it, never a short result", {
  for (compress in c("gzip", "bzip2", "xz")) {
    copies <- damaged_copies(compress)
    for (damage in names(copies)) {
      path <- copies[[damage]]
      label <- paste(compress, damage)
      err <- expect_error(jmespath_file(path, "n", ndjson = TRUE), class = "vellomar_error_file",
                          label = label)
      expect_match(conditionMessage(err), paste0("^`", path, "` is damaged \\(read up to line [0-9]+\\): "),
                   label = label)
      expect_identical(err$path, path, label = label)
      # with on_error = "na": a warning that the file is damaged; a cut file
      # keeps the lines read before the cut, a corrupt one no value at all
      # (what is inflated after the damage may be made up), its lines failures
      expect_warning(
        res <- withCallingHandlers(jmespath_file(path, "n", ndjson = TRUE, on_error = "na", as = "R"),
                                   vellomar_warning_failures = function(w) invokeRestart("muffleWarning")),
        class = "vellomar_warning_damaged", label = label)
      failures <- jmespath_failures(res)
      if (damage == "cut") {
        # bzip2 decompresses a block at a time: a one-block file cut gives nothing
        kept <- which(!is.na(res))
        if (compress != "bzip2") expect_gt(length(kept), 1000, label = label)
        expect_identical(as.integer(res[kept]), kept, label = label)
      } else {
        expect_true(all(is.na(res)), label = label)
        expect_identical(as.integer(failures$line), seq_along(res), label = label)
        expect_true(all(startsWith(failures$message, "not returned: ")), label = label)
      }
    }
    # a connection that decompresses a file is tested as the file is
    expect_error(jmespath_file(switch(compress, gzip = gzfile, bzip2 = bzfile, xz = xzfile)(copies$cut),
                               "n", ndjson = TRUE),
                 class = "vellomar_error_file", label = compress)
    expect_error(jmespath_file(copies$cut, "length(@)"), class = "vellomar_error_file", label = compress)
    # the explorer reads a whole file the same way
    expect_error(explorer_document(copies$cut), class = "vellomar_error_file", label = compress)
  }
})

test_that("only a line feed ends a record, and a NUL byte fails its line", {
  path <- tempfile(fileext = ".ndjson")
  writeBin(c(charToRaw('{"a":\r1}\r\n{"a": "x'), as.raw(0), charToRaw('y"}\n{"a": 3}\n')), path)
  err <- expect_error(jmespath_file(path, "a", ndjson = TRUE), class = "vellomar_error_query")
  expect_identical(conditionMessage(err), sprintf("Line 2 of `%s`: NUL byte at byte 9 of the line", path))
  expect_identical(err$line, 2L)
  expect_warning(res <- jmespath_file(path, "a", ndjson = TRUE, on_error = "na"), "1 of 3 documents")
  expect_identical(without_failures(res), c("1", NA, "3"))
  expect_identical(jmespath_failures(res)$line, 2L)
  # a line with a NUL byte and invalid UTF-8 is one failure
  writeBin(c(charToRaw('{"a": 1}\n{"a": "x'), as.raw(0), as.raw(0xe9), charToRaw('"}\n')), path)
  expect_warning(res <- jmespath_file(path, "a", ndjson = TRUE, on_error = "na"), "1 of 2 documents")
  expect_identical(jmespath_failures(res)$line, 2L)
})

test_that("NUL bytes at the end fail like any other, and formats R cannot read are named", {
  path <- tempfile(fileext = ".json")
  writeBin(c(charToRaw('{"a": "x"}'), as.raw(0)), path)
  expect_error(jmespath_file(path, "a"), "NUL byte at byte 11", class = "vellomar_error_query")
  writeBin(c(charToRaw('{"a": 1}\n{"a": 2}\n'), as.raw(0)), path)
  expect_warning(res <- jmespath_file(path, "a", ndjson = TRUE, on_error = "na"), "1 of 3 documents")
  expect_identical(without_failures(res), c("1", "2", NA))
  expect_identical(jmespath_failures(res)$line, 3L)
  formats <- list(zstd = as.raw(c(0x28, 0xb5, 0x2f, 0xfd)), zip = charToRaw("PK\003\004"))
  for (format in names(formats)) {
    writeBin(c(formats[[format]], charToRaw("rest of the file")), path)
    for (ndjson in c(FALSE, TRUE)) {
      expect_error(jmespath_file(path, "a", ndjson = ndjson), paste0("Can't read `", path, "`: it is .*", format),
                   class = "vellomar_error_file")
    }
  }
})

test_that("invalid UTF-8 is reported as such, naming the element, marked or not", {
  bad <- "caf\xe9"
  for (encoding in c("UTF-8", "unknown")) {
    doc <- paste0('{"a": "', bad, '"}')
    Encoding(doc) <- encoding
    err <- expect_error(jmespath_search(c('{"a": 1}', doc), "a"), class = "vellomar_error_query",
                        label = encoding)
    expect_identical(conditionMessage(err), "Element 2 of `json`: Invalid UTF-8 at byte 11")
    expect_error(jmespath_search(doc, "a"), "^Invalid UTF-8 at byte 11$", class = "vellomar_error_query")
    expect_warning(res <- jmespath_search(c(doc, '{"a": 1}'), "a", on_error = "na"), "Invalid UTF-8")
    expect_identical(without_failures(res), c(NA, "1"))
  }
  expect_error(jmespath_search("{}", bad), "valid UTF-8", class = "vellomar_error_argument")
})

test_that("URLs and connections are read like files", {
  skip_if_not(nzchar(Sys.which("python3")), "needs python3 for a local HTTP server")
  dir <- tempfile("served")
  dir.create(dir)
  writeLines(c('{"a": 1}', '{"a": 2}'), file.path(dir, "plain.ndjson"))
  file.copy(write_lines(c('{"a": 1}', '{"a": 2}'), "gzip"), file.path(dir, "packed.ndjson.gz"))
  port <- 18000L + Sys.getpid() %% 1000L
  server <- start_http_server(dir, port)
  on.exit(tools::pskill(server), add = TRUE)
  for (name in c("plain.ndjson", "packed.ndjson.gz")) {
    url <- sprintf("http://127.0.0.1:%d/%s", port, name)
    expect_identical(jmespath_file(url, "a", ndjson = TRUE), c("1", "2"), label = name)
  }
  err <- expect_error(jmespath_file(sprintf("http://127.0.0.1:%d/missing", port), "a"))
  expect_s3_class(err, "vellomar_error_file")
  path <- write_lines(c('{"a": 1}', '{"a": 2}'), "gzip")
  expect_identical(jmespath_file(gzfile(path), "a", ndjson = TRUE), c("1", "2"))
  con <- file(path, "r")
  on.exit(close(con), add = TRUE)
  expect_error(jmespath_file(con, "a"), "text mode", class = "vellomar_error_argument")
})

test_that("a cut or stalled URL keeps the whole lines that arrived, and says where it stopped", {
  port <- partial_server(19000L + Sys.getpid() %% 500L)
  old <- options(timeout = 1)
  on.exit(options(old), add = TRUE)
  for (ending in c("cut", "stall")) {
    url <- sprintf("http://127.0.0.1:%d/%s", port, ending)
    warning <- expect_warning(res <- jmespath_file(url, "a", ndjson = TRUE, on_error = "na"),
                              class = "vellomar_warning_damaged", label = ending)
    expect_identical(res, c("1", "2"), label = ending)
    expect_identical(warning$line, 2L, label = ending)
    err <- expect_error(jmespath_file(url, "a", ndjson = TRUE), class = "vellomar_error_file",
                        label = ending)
    expect_match(conditionMessage(err), "read up to line 2", label = ending)
  }
  expect_match(conditionMessage(err), "no data arrived for 1 seconds")
})

test_that("a budget bounds the reading too: a stalled or trickling URL, a file that inflates to far more", {
  port <- partial_server(19500L + Sys.getpid() %% 400L)
  budget <- jmespath_budget(seconds = 0.3)
  jmespath_search("[1]", "[0]", budget = budget)  # a worker started beforehand
  for (ending in c("stall", "trickle")) {
    url <- sprintf("http://127.0.0.1:%d/%s", port, ending)
    took <- system.time(err <- expect_error(jmespath_file(url, "a", ndjson = TRUE, on_error = "na", budget = budget),
                                            class = "vellomar_error_budget", label = ending))[["elapsed"]]
    expect_identical(err$limit, "time", label = ending)
    expect_lt(took, 0.3 + 0.5, label = ending)
  }
  # 64 MB of zeros in a string, compressed to some tens of KB
  bomb <- tempfile(fileext = ".json.gz")
  con <- gzfile(bomb, "wb")
  writeChar('{"a": "', con, eos = NULL)
  for (i in 1:64) writeChar(strrep("0", 2^20), con, eos = NULL)
  writeChar('"}', con, eos = NULL)
  close(con)
  err <- expect_error(jmespath_file(bomb, "length(a)", budget = jmespath_budget(seconds = 10, memory = 2^25)),
                      class = "vellomar_error_budget")
  expect_identical(err$limit, "memory")
})

test_that("a named pipe is read once and within a budget, and a device without end is refused at max_size", {
  skip_on_os("windows")
  fifo <- tempfile()
  skip_if_not(system2("mkfifo", fifo) == 0, "no mkfifo")
  system2("sh", c("-c", shQuote(sprintf("printf '{\"a\": 1}\\n{\"a\": 2}\\n' > %s &", fifo))))
  expect_identical(jmespath_file(fifo, "a", ndjson = TRUE), c("1", "2"))
  # a writer that comes late, or comes and then waits, holds no call past its budget
  budget <- jmespath_budget(seconds = 0.3)
  # (opened for reading too, the late writer cannot block once the reader has gone)
  writers <- c(late = "(sleep 2; printf '{\"a\": 1}\\n' 1<>%s) 2>/dev/null &",
               waits = "(exec 3>%s; printf '{\"a\": 1}\\n' >&3; sleep 2) 2>/dev/null &")
  for (ndjson in c(FALSE, TRUE)) for (writer in names(writers)) {
    slow <- tempfile()
    system2("mkfifo", slow)
    system2("sh", c("-c", shQuote(sprintf(writers[[writer]], slow))))
    took <- system.time(err <- expect_error(jmespath_file(slow, "a", ndjson = ndjson, budget = budget),
                                            class = "vellomar_error_budget", label = writer))[["elapsed"]]
    expect_lt(took, 0.3 + 0.5, label = writer)
  }
  # short lines without end, each a failure, are stopped by the budget alone
  took <- system.time(expect_error(jmespath_file("/dev/urandom", "a", ndjson = TRUE, on_error = "na", budget = budget),
                                   class = "vellomar_error_budget"))[["elapsed"]]
  expect_lt(took, 0.3 + 0.5)
  writeLines('{"a": 3}', fifo_writer <- tempfile())
  system2("sh", c("-c", shQuote(sprintf("cat %s > %s &", fifo_writer, fifo))))
  expect_identical(jmespath_file(fifo, "a", budget = budget), "3")
  for (ndjson in c(FALSE, TRUE)) {
    err <- expect_error(jmespath_file("/dev/zero", "a", ndjson = ndjson, max_size = 2^20),
                        "raise `max_size`", class = "vellomar_error_file")
    expect_identical(err$path, "/dev/zero")
  }
  long <- write_lines(c("{}", paste0('{"b": "', strrep("x", 290), '"}'), '{"a": 1}'))
  err <- expect_error(jmespath_file(long, "a", ndjson = TRUE, max_size = 100), class = "vellomar_error_file")
  expect_identical(err$line, 2L)
  expect_identical(jmespath_file(long, "a", ndjson = TRUE, max_size = 300), c(NA, NA, "1"))
  expect_error(jmespath_file(long, "a", max_size = 0), class = "vellomar_error_argument")
})
