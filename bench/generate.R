# Deterministic benchmark data, written into a folder given as the argument:
# small.json (~2 KB), medium.json (~1 MB), large.json (~50 MB), wide.json (one
# object of 500,000 keys in random order) and events.ndjson (200,000 records).
generate_bench_data <- function(dir) {
  set.seed(20261222)
  first <- c("Ada", "Bj\u00f6rn", "Chiara", "D\u00e1vid", "Emeka", "Fran\u00e7oise",
             "G\u00fcl", "Hiroshi", "\u0130lker", "Jo\u00e3o", "K\u00e4the", "Ly")
  last <- c("Okafor", "Lind", "Russo", "Nakamura", "\u0160imek", "Garc\u00eda",
            "M\u00fcller", "\u00d8stergaard", "Nowak", "Dub\u00e9", "Zhang", "Smith")
  cities <- c("Lagos", "G\u00f6teborg", "Torino", "\u6771\u4eac", "Krak\u00f3w",
              "S\u00e3o Paulo", "Montr\u00e9al", "Z\u00fcrich", "\u00c5rhus", "Reykjav\u00edk")
  tags <- c("new", "vip", "returning", "b2b", "trial", "\u00e9t\u00e9", "archived")

  records <- function(n) {
    tag_lists <- vapply(sample(0:3, n, TRUE), function(k) {
      paste0('"', sample(tags, k), '"', collapse = ",")
    }, "")
    parent <- ifelse(runif(n) < 0.3, "null", as.character(sample.int(n, n, TRUE)))
    sprintf(paste0('{"id":%d,"name":"%s %s","score":%.3f,"active":%s,"tags":[%s],',
                   '"address":{"city":"%s","zip":"%05d"},"parent":%s,"values":[%.4f,%.4f,%.4f]}'),
            seq_len(n), sample(first, n, TRUE), sample(last, n, TRUE), runif(n, 0, 100),
            sample(c("true", "false"), n, TRUE), tag_lists, sample(cities, n, TRUE),
            sample.int(99999, n, TRUE), parent, rnorm(n), rnorm(n), rnorm(n))
  }
  document <- function(n) {
    paste0('{"meta":{"source":"vellomar-bench","generated":"2026-12-01T00:00:00Z","count":', n,
           ',"tags":["bench","synthetic"]},"records":[', paste(records(n), collapse = ","), "]}")
  }
  write_text <- function(text, name) {
    path <- file.path(dir, name)
    con <- file(path, "wb")
    writeLines(enc2utf8(text), con, sep = "", useBytes = TRUE)
    close(con)
    path
  }
  keys <- sprintf("key%07d", sample.int(500000))
  list(
    small = write_text(document(9), "small.json"),
    medium = write_text(document(5700), "medium.json"),
    large = write_text(document(280000), "large.json"),
    wide = write_text(paste0("{", paste0('"', keys, '":', seq_along(keys), collapse = ","), "}"),
                      "wide.json"),
    ndjson = write_text(paste0(records(200000), "\n", collapse = ""), "events.ndjson")
  )
}
