# An HTTP server on 127.0.0.1 for the tests that read URLs, started in the
# background: python3's http.server serving `dir`, or a script of
# tests/testthat/servers. Returns its process id once it answers.
start_http_server <- function(dir, port, script = NULL) {
  pid_file <- tempfile()
  command <- if (is.null(script)) sprintf("python3 -m http.server %d --bind 127.0.0.1", port)
             else sprintf("python3 %s %d", shQuote(normalizePath(script)), port)
  system2("sh", c("-c", shQuote(sprintf(
    "cd %s && %s >/dev/null 2>&1 & echo $! > %s", shQuote(dir), command, shQuote(pid_file)))))
  for (i in 1:50) {
    if (http_answers(sprintf("http://127.0.0.1:%d/", port))) break
    Sys.sleep(0.1)
  }
  as.integer(readLines(pid_file))
}

http_answers <- function(address) {
  con <- url(address)
  on.exit(close(con))
  tryCatch({
    readLines(con, warn = FALSE)
    TRUE
  }, error = function(e) FALSE, warning = function(w) FALSE)
}

# The server of tests/testthat/servers/partial.py on `port`, stopped when the
# calling test ends; the test is skipped without python3.
partial_server <- function(port, env = parent.frame()) {
  testthat::skip_if_not(nzchar(Sys.which("python3")), "needs python3 for a local HTTP server")
  server <- start_http_server(tempdir(), port, testthat::test_path("servers", "partial.py"))
  do.call(on.exit, list(bquote(tools::pskill(.(server))), add = TRUE), envir = env)
  port
}
