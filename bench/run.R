# vellomar's benchmark: `make bench` (from the repository root, after
# `make install`). Prints a markdown report and writes it to bench/README.md.
# Set BENCH_QUICK=1 for a short run with fewer iterations (figures are noisier).
suppressPackageStartupMessages({
  library(vellomar)
  library(bench)
})
bench_dir <- normalizePath(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))))
source(file.path(bench_dir, "generate.R"))
quick <- nzchar(Sys.getenv("BENCH_QUICK"))
deps <- file.path(bench_dir, ".deps")

# --- contenders that may be missing -------------------------------------------
have_jqr <- requireNamespace("jqr", lib.loc = file.path(deps, "R"), quietly = TRUE)
have_simdjson <- requireNamespace("RcppSimdJson", lib.loc = c(file.path(deps, "R"), .libPaths()), quietly = TRUE)
if (have_simdjson) suppressPackageStartupMessages(library(RcppSimdJson, lib.loc = c(file.path(deps, "R"), .libPaths())))
if (have_jqr) suppressPackageStartupMessages(library(jqr, lib.loc = file.path(deps, "R")))
jmespath_js <- file.path(bench_dir, "node_modules", "jmespath", "jmespath.js")
have_v8 <- file.exists(jmespath_js) && tryCatch({
  dyn.load(file.path(deps, "root/usr/lib/x86_64-linux-gnu/libnode.so.108"), local = FALSE)
  suppressPackageStartupMessages(library(V8, lib.loc = file.path(deps, "root/usr/lib/R/site-library")))
  TRUE
}, error = function(e) FALSE)
have_node <- file.exists(jmespath_js) && nzchar(Sys.which("node"))
if (have_v8) {
  ctx <- v8()
  ctx$source(jmespath_js)
  ctx$eval("function search(doc, expr) { var r = jmespath.search(JSON.parse(doc), expr);
            return typeof r === 'string' ? r : JSON.stringify(r); }")
}

work <- tempfile("vellomar-bench-")
dir.create(work)
# in a process of its own: the workers and a million results would
# otherwise weigh on the timings of the single documents, and the reverse
many_lines <- system2(file.path(R.home("bin"), "Rscript"),
                      c(file.path(bench_dir, "many.R"), work, if (quick) "quick" else "full"),
                      stdout = TRUE, env = paste0("R_LIBS=", paste(.libPaths(), collapse = ":")))
cat("Generating data in", work, "\n")
files <- generate_bench_data(work)
texts <- lapply(files, function(f) readChar(f, file.size(f), useBytes = TRUE))
texts <- lapply(texts, function(x) { Encoding(x) <- "UTF-8"; x })

# --- the engine alone: the module's C++ in a loop ----------------------------
engine <- file.path(work, "engine")
include <- Sys.getenv("JSONCONS_INCLUDE")
src <- file.path(dirname(bench_dir), "src")
status <- system2(strsplit(system2("R", c("CMD", "config", "CXX"), stdout = TRUE), " ")[[1]][1],
                  c("-std=gnu++14", "-O2", paste0("-I", src), if (nzchar(include)) paste0("-I", include),
                    file.path(bench_dir, "engine.cpp"),
                    file.path(src, c("vellomar.cpp", "expression_parser.cpp", "result_growth.cpp",
                                     "library_text.cpp", "release_faults.cpp", "functions.cpp",
                                     "library_functions.cpp")),
                    "-o", engine))
stopifnot(status == 0)

run_engine <- function(doc_file, expression, iterations) {
  expr_file <- tempfile(tmpdir = work)
  result_file <- tempfile(tmpdir = work)
  writeLines(expression, expr_file)
  out <- system2(engine, c(doc_file, expr_file, iterations, result_file), stdout = TRUE)
  figures <- as.numeric(strsplit(out, " ")[[1]])
  list(ms = figures[1], phases = setNames(figures[2:5], c("parse", "search", "write", "free")),
       answer = readChar(result_file, file.size(result_file), useBytes = TRUE))
}

run_node <- function(doc_file, expression, iterations) {
  expr_file <- tempfile(tmpdir = work)
  result_file <- tempfile(tmpdir = work)
  writeLines(expression, expr_file)
  out <- system2("node", c(file.path(bench_dir, "node_search.js"), doc_file, expr_file,
                           iterations, result_file), stdout = TRUE,
                 env = paste0("NODE_PATH=", file.path(bench_dir, "node_modules")))
  list(ms = as.numeric(out[length(out)]),
       answer = readChar(result_file, file.size(result_file), useBytes = TRUE))
}

# --- queries, with the same answer for jq and in plain R -----------------------
by_score <- function(records) vapply(records, function(r) r$score, 0)
queries <- list(
  path = list(jmespath = "records[5].address.city", jq = ".records[5].address.city",
              pointer = "/records/5/address/city",
              r = function(d) d$records[[6]]$address$city),
  projection = list(jmespath = "records[*].name", jq = "[.records[].name]",
                    r = function(d) lapply(d$records, function(r) r$name)),
  filter = list(jmespath = "records[?score > `50.0`].id",
                jq = "[.records[] | select(.score > 50) | .id]",
                r = function(d) lapply(Filter(function(r) r$score > 50, d$records), function(r) r$id)),
  hash = list(jmespath = "records[*].{city: address.city, id: id}",
              jq = "[.records[] | {city: .address.city, id: .id}]",
              r = function(d) lapply(d$records, function(r) list(city = r$address$city, id = r$id))),
  # the score itself: with ties, jq's max_by picks another record than JMESPath's
  `function` = list(jmespath = "max_by(records, &score).score", jq = ".records | max_by(.score) | .score",
                    r = function(d) d$records[[which.max(by_score(d$records))]]$score),
  identity = list(jmespath = "@", jq = ".", pointer = "", r = function(d) d)
)

# Answers are compared as values: parsed, object members sorted, and the
# leaves flattened to text (so that 50 and 50.0 agree).
sort_members <- function(x) {
  if (is.list(x)) {
    if (!is.null(names(x))) x <- x[order(names(x))]
    x <- lapply(x, sort_members)
  }
  x
}
canonical <- function(value) unlist(sort_members(value))
as_value <- function(text, bare_string = FALSE) {
  if (bare_string) return(text)
  canonical(jsonlite::parse_json(text, simplifyVector = FALSE))
}

contenders <- function(text, q) {
  out <- list(
    vellomar = function() jmespath_search(text, q$jmespath),
    routine = function() .Call(vellomar:::`_vellomar_cpp_jmespath`, text, q$jmespath),
    jsonlite = function() {
      jsonlite::toJSON(q$r(jsonlite::parse_json(text)), auto_unbox = TRUE, digits = NA, null = "null")
    }
  )
  if (have_v8) out$V8 <- function() ctx$call("search", text, q$jmespath)
  if (have_jqr) out$jqr <- function() jqr::jq(text, q$jq, flags = jqr::jq_flags(pretty = FALSE))
  # where a JSON Pointer says the same as the expression
  if (have_simdjson && !is.null(q$pointer)) {
    out$RcppSimdJson <- function() RcppSimdJson::fparse(text, query = q$pointer, max_simplify_lvl = "list")
  }
  out
}

iterations_for <- function(size) {
  if (size == "large") return(if (quick) 1 else 5)
  if (size == "medium") return(if (quick) 5 else 30)
  if (quick) 200 else 2000
}

rows <- list()
phases <- list()
for (size in c("small", "medium", "large")) {
  for (query in names(queries)) {
    q <- queries[[query]]
    text <- texts[[size]]
    n <- iterations_for(size)
    cat(sprintf("%-7s %-11s", size, query))
    engine_run <- run_engine(files[[size]], q$jmespath, n)
    phases[[paste(size, query)]] <- engine_run$phases
    expected <- canonical(jmespath_search(text, q$jmespath, as = "R", simplify = FALSE))
    bare <- is.character(expected) && length(expected) == 1
    timings <- c(engine = engine_run$ms)
    mismatch <- character()
    if (!identical(as_value(engine_run$answer, bare), expected)) mismatch <- "engine"
    for (name in names(fs <- contenders(text, q))) {
      answer <- fs[[name]]()
      value <- if (name %in% c("vellomar", "routine") || (name == "V8" && bare)) {
        as_value(answer, bare)
      } else if (name == "RcppSimdJson") {
        canonical(answer)
      } else {
        as_value(as.character(answer))
      }
      if (!identical(value, expected)) {
        mismatch <- c(mismatch, name)
        next
      }
      m <- bench::mark(fs[[name]](), iterations = if (name %in% c("jsonlite", "V8")) max(1, n %/% 5) else n,
                       check = FALSE, memory = FALSE, filter_gc = FALSE)
      timings[[name]] <- as.numeric(m$median) * 1000
    }
    if (have_node) {
      node_run <- run_node(files[[size]], q$jmespath, max(1, n %/% 5))
      if (identical(as_value(node_run$answer, bare), expected)) {
        timings[["node"]] <- node_run$ms
      } else {
        mismatch <- c(mismatch, "node")
      }
    }
    cat(paste(sprintf("%s %.3f", names(timings), timings), collapse = "  "),
        if (length(mismatch)) paste(" MISMATCH:", paste(mismatch, collapse = ",")), "\n")
    rows[[length(rows) + 1]] <- list(size = size, query = query, ms = timings, mismatch = mismatch)
  }
}

# --- the 500,000-key object, per byte against the large document --------------
wide <- list()
for (name in c("large", "wide")) {
  n <- if (quick) 1 else 5
  m <- bench::mark(jmespath_search(texts[[name]], "@"), iterations = n, check = FALSE,
                   memory = FALSE, filter_gc = FALSE)
  wide[[name]] <- c(vellomar = as.numeric(m$median) * 1000,
                    engine = run_engine(files[[name]], "@", n)$ms)
}

# --- NDJSON: records per second -----------------------------------------------
ndjson_city <- function() jmespath_file(files$ndjson, "address.city", ndjson = TRUE)
stream_city <- function() {
  cities <- list()
  jsonlite::stream_in(file(files$ndjson), handler = function(df) {
    cities[[length(cities) + 1]] <<- df$address$city
  }, pagesize = 10000, verbose = FALSE)
  unlist(cities)
}
stopifnot(identical(ndjson_city(), stream_city()))
ndjson_n <- if (quick) 1 else 3
ndjson_s <- c(
  vellomar = as.numeric(bench::mark(ndjson_city(), iterations = ndjson_n, check = FALSE,
                                    memory = FALSE, filter_gc = FALSE)$median),
  jsonlite = as.numeric(bench::mark(stream_city(), iterations = ndjson_n, check = FALSE,
                                    memory = FALSE, filter_gc = FALSE)$median)
)

# --- peak memory, each in a process of its own ---------------------------------
peak_kb <- function(command, args) {
  out <- system2("/usr/bin/time", c("-f", "%M", command, args), stdout = FALSE, stderr = TRUE)
  as.numeric(out[length(out)])
}
r_peak <- function(file, expression) {
  code <- if (is.null(file)) "library(vellomar)" else sprintf(
    "library(vellomar); x <- readChar('%s', file.size('%s'), useBytes = TRUE); invisible(jmespath_search(x, '%s'))",
    file, file, expression)
  peak_kb(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(code)))
}
engine_peak <- function(file, expression) {
  expr_file <- tempfile(tmpdir = work)
  writeLines(expression, expr_file)
  peak_kb(engine, c(file, expr_file, 1))
}
r_base <- r_peak(NULL)
engine_base <- engine_peak(files$small, "@")
memory <- lapply(c(large = "large", wide = "wide"), function(name) {
  size_mb <- file.size(files[[name]]) / 2^20
  c(doc_mb = size_mb,
    vellomar = (r_peak(files[[name]], "records[*].name") - r_base) / 1024,
    engine = (engine_peak(files[[name]], "records[*].name") - engine_base) / 1024)
})

# --- report --------------------------------------------------------------------
fmt <- function(x) ifelse(is.na(x), "", ifelse(x < 1, sprintf("%.4f", x), sprintf("%.1f", x)))
all_names <- unique(unlist(lapply(rows, function(r) c(names(r$ms), r$mismatch))))
order_names <- intersect(c("engine", "vellomar", "routine", "jsonlite", "V8", "jqr", "RcppSimdJson", "node"),
                         all_names)
report <- c(
  sprintf("Run on %s, %d cores, R %s, jsoncons %s%s.", format(Sys.time(), "%Y-%m-%d"),
          parallel::detectCores(), getRversion(), jsoncons_version(), if (quick) " (quick run)" else ""),
  sprintf("Sizes: small %.1f KB, medium %.2f MB, large %.1f MB; wide object %.1f MB; NDJSON %.1f MB.",
          file.size(files$small) / 1024, file.size(files$medium) / 2^20, file.size(files$large) / 2^20,
          file.size(files$wide) / 2^20, file.size(files$ndjson) / 2^20),
  "", "### Median time per call, ms", "",
  paste0("| size | query | ", paste(order_names, collapse = " | "),
         " | vellomar / engine | vellomar / fastest other from R |"),
  paste0("|", strrep("---|", length(order_names) + 4))
)
ratios <- list()
for (r in rows) {
  cells <- vapply(order_names, function(n) {
    if (n %in% r$mismatch) "mismatch" else fmt(if (n %in% names(r$ms)) r$ms[[n]] else NA)
  }, "")
  others <- r$ms[intersect(c("jsonlite", "V8", "jqr", "RcppSimdJson"), names(r$ms))]
  vs_engine <- r$ms[["vellomar"]] / r$ms[["engine"]]
  vs_other <- if (length(others)) r$ms[["vellomar"]] / min(others) else NA
  ratios[[length(ratios) + 1]] <- c(size = r$size, vs_engine = vs_engine, vs_other = vs_other,
                                    vs_node = if ("node" %in% names(r$ms)) r$ms[["vellomar"]] / r$ms[["node"]] else NA)
  report <- c(report, sprintf("| %s | %s | %s | %.3f | %s |", r$size, r$query,
                              paste(cells, collapse = " | "), vs_engine,
                              if (is.na(vs_other)) "" else sprintf("%.3f", vs_other)))
}
ratio_table <- as.data.frame(do.call(rbind, ratios), stringsAsFactors = FALSE)
ratio_table[-1] <- lapply(ratio_table[-1], as.numeric)
median_ratio <- function(size, column) median(ratio_table[ratio_table$size == size, column])
small <- Filter(function(r) r$size == "small", rows)
# both timed in this process, unlike the engine, whose loop runs in a process of its own
fixed_us <- median(vapply(small, function(r) (r$ms[["vellomar"]] - r$ms[["routine"]]) * 1000, 0))
identity_large <- Filter(function(r) r$size == "large" && r$query == "identity", rows)[[1]]
per_byte <- function(name, who) wide[[name]][[who]] / file.size(files[[name]])
phase_rows <- vapply(names(phases), function(k) {
  p <- phases[[k]]
  sprintf("| %s | %s | %.3f | %.3f | %.3f | %.3f |", strsplit(k, " ")[[1]][1], strsplit(k, " ")[[1]][2],
          p[["parse"]], p[["search"]], p[["write"]], p[["free"]])
}, "")
phase_rows <- phase_rows[grepl("^\\| (medium|large) ", phase_rows)]
per_mb <- function(size) {
  r <- Filter(function(r) r$size == size, rows)
  median(vapply(r, function(r) r$ms[["vellomar"]], 0)) / (file.size(files[[size]]) / 2^20)
}
report <- c(report, "",
  "### Summary", "",
  sprintf("- vellomar / engine alone, median over the queries: medium %.3f, large %.3f (small %.3f).",
          median_ratio("medium", "vs_engine"), median_ratio("large", "vs_engine"), median_ratio("small", "vs_engine")),
  sprintf("- Cost of jmespath_search() per call above the routine called directly, on the small document: %.2f us (median over the queries).",
          fixed_us),
  sprintf("- vellomar / fastest other contender callable from R: worst cell %.3f, median %.3f.",
          max(ratio_table$vs_other, na.rm = TRUE), median(ratio_table$vs_other, na.rm = TRUE)),
  if (have_node) sprintf("- vellomar / node with npm jmespath (outside bound), median: small %.2f, medium %.2f, large %.2f.",
                         median_ratio("small", "vs_node"), median_ratio("medium", "vs_node"), median_ratio("large", "vs_node")),
  sprintf("- `@` on the large document: %.1f MB/s (engine alone %.1f MB/s).",
          file.size(files$large) / 2^20 / (identity_large$ms[["vellomar"]] / 1000),
          file.size(files$large) / 2^20 / (identity_large$ms[["engine"]] / 1000)),
  sprintf("- Linearity: median time per MB, medium %.1f ms, large %.1f ms.", per_mb("medium"), per_mb("large")),
  sprintf("- 500,000-key object, `@`: %.2f times the large document's time per byte (engine alone %.2f).",
          per_byte("wide", "vellomar") / per_byte("large", "vellomar"),
          per_byte("wide", "engine") / per_byte("large", "engine")),
  sprintf("- Peak memory above the process's own baseline, `records[*].name`: large document (%.1f MB) vellomar %.1f MB, engine alone %.1f MB, limit engine + 1.2 x document = %.1f MB; 500,000-key object (%.1f MB) vellomar %.1f MB, engine alone %.1f MB.",
          memory$large[["doc_mb"]], memory$large[["vellomar"]], memory$large[["engine"]],
          memory$large[["engine"]] + 1.2 * memory$large[["doc_mb"]],
          memory$wide[["doc_mb"]], memory$wide[["vellomar"]], memory$wide[["engine"]]),
  sprintf("- NDJSON, 200,000 records, `address.city`: jmespath_file() %.0f records/s, jsonlite::stream_in() %.0f records/s.",
          200000 / ndjson_s[["vellomar"]], 200000 / ndjson_s[["jsonlite"]]),
  "", "### Phases of one call, engine alone, ms", "",
  "| size | query | parse | search | write | free |", "|---|---|---|---|---|---|",
  phase_rows,
  many_lines
)
cat("\n", report, sep = "\n")
readme <- file.path(bench_dir, "README.md")
head <- readLines(readme)
keep <- seq_len(grep("^## Latest figures", head)[1])
writeLines(c(head[keep], "", report), readme)
unlink(work, recursive = TRUE)
