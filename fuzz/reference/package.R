# The package's answers to generated cases, judged against the answers two
# other implementations agreed on (judge.py writes them). Each case runs in
# the three forms a user meets: text, R values and a data frame column.
#
#   Rscript package.R DOCUMENTS.jsonl CASES.tsv AGREED.jsonl [JOBS]
#
# Prints a line per category of failure: how many answers, and the shortest
# expressions with their document and what the package said, then the share
# of expressions a release refuses. Exits 1 on any wrong value, in text, R
# values or a data frame cell. Errors outside the documented categories are
# reported for the mending that remains.
suppressPackageStartupMessages(library(vellomar))
args <- commandArgs(trailingOnly = TRUE)
documents <- readLines(args[[1]], encoding = "UTF-8")
cases <- strsplit(readLines(args[[2]], encoding = "UTF-8"), "\t", fixed = TRUE)
agreed <- lapply(readLines(args[[3]], encoding = "UTF-8"), jsonlite::parse_json, simplifyVector = FALSE)
jobs <- if (length(args) >= 4) as.integer(args[[4]]) else 1L
# the shortest expressions shown for each category
examples <- as.integer(Sys.getenv("VELLOMAR_EXAMPLES", "1"))

# Errors where the language answers that the package explains in its help:
# what a release cannot evaluate safely; jsoncons evaluating both sides of
# `||` and `&&`; and a call with the wrong number of arguments or a literal
# argument of the wrong type, refused when the expression compiles even
# where the language would never make the call.
documented <- c(
  "^Not evaluated: jsoncons",
  "^Function called with wrong number of arguments at line",
  "^Invalid type at line"
)

# Before 1.3 jsoncons cannot compile merge() without arguments, which the
# help lists: the arity error then comes wherever the call stands.
refuses_merge_without_arguments <- function(expression, message) {
  release < "1.3.0" && grepl("merge\\(\\s*\\)", expression) &&
    identical(message, "Function called with wrong number of arguments")
}

# Where both references stray from the language alike, judge.py passes the
# language's answer on too; a package that gives it is counted apart.
language_rules <- c(
  ordering = "an ordering comparison of anything but two numbers is null",
  merge = "merge() takes objects only, in every argument",
  order = "the order of an object's members is no part of an answer",
  ordering_order = "an ordering comparison is null, and the order of an object's members is open"
)

# JSON equality with numbers by value, as the references compare, and
# object members in any order.
normalise <- function(x) {
  if (is.data.frame(x)) x <- as.list(x)
  if (is.list(x)) {
    if (!is.null(names(x))) x <- x[order(names(x))]
    return(lapply(x, normalise))
  }
  if (is.integer(x)) storage.mode(x) <- "double"
  x
}
same_json <- function(text, value) {
  parsed <- tryCatch(jsonlite::parse_json(text, simplifyVector = FALSE), error = function(e) NULL)
  identical(normalise(parsed), normalise(value))
}

# The same, with the items of every array in any order: for expressions
# whose answer follows the order of an object's members (`*`, keys(),
# values()), which the language leaves open.
in_any_order <- function(x) {
  x <- normalise(x)
  if (!is.list(x)) return(x)
  x <- lapply(x, in_any_order)
  if (is.null(names(x))) x <- x[order(vapply(x, function(v) paste(deparse(v), collapse = ""), ""))]
  x
}
same_json_in_any_order <- function(text, value) {
  parsed <- tryCatch(jsonlite::parse_json(text, simplifyVector = FALSE), error = function(e) NULL)
  identical(in_any_order(parsed), in_any_order(value))
}
reads_member_order <- function(expression) grepl("*", expression, fixed = TRUE) || grepl("keys\\(|values\\(", expression)

# The differences of jsoncons from the language that the package cannot
# mend, and lists in its help: an integer beyond 64 bits in the document is
# read as a string by type() and the functions; before 1.3, floor(),
# ceil() and sum() give doubles, which to_string() writes with ".0" (of a
# hash too, whose members it writes in its own order); before 1.0, join()
# leaves out the separators before leading empty strings.
release <- package_version(jsoncons_version())
holds_big_integer <- function(document) grepl('(^|[^"0-9.])-?[0-9]{20,}', document)
known_difference <- function(expression, document, got, value) {
  if (holds_big_integer(document)) return("an integer beyond 64 bits in the document")
  if (grepl("join\\(", expression) && release < "1.0.0") return("join() and leading empty strings")
  if (grepl("floor\\(|ceil\\(|sum\\(", expression) && release < "1.3.0") {
    as_integers <- function(x) gsub("(-?[0-9]+)\\.0(?![0-9])", "\\1", x, perl = TRUE)
    expected <- if (is.character(value)) value else as.character(jsonlite::toJSON(value, auto_unbox = TRUE))
    got <- as_integers(got)
    expected <- as_integers(expected)
    written <- tryCatch(jsonlite::parse_json(expected, simplifyVector = FALSE), error = function(e) NULL)
    if (identical(got, expected) || (is.list(written) && same_json_in_any_order(got, written))) {
      return("floor(), ceil() and sum() give doubles")
    }
  }
  NULL
}

# Whether a text answer, or a failure, is the answer of `kind` and `value`.
answers <- function(kind, value, got, failed) {
  if (kind == "error") return(!is.na(failed))
  if (!is.na(failed)) return(FALSE)
  if (is.null(value)) is.na(got) else if (is.character(value)) identical(got, value) else isTRUE(same_json(got, value))
}

# What the package should give with as = "R": its own reading of the
# agreed JSON.
expected_values <- function(values) {
  texts <- vapply(values, function(v) {
    if (is.null(v)) return("null")
    # toJSON() writes 15 digits at most: a double's 17 keep its value
    if (is.double(v) && length(v) == 1) return(sprintf("%.17g", v))
    as.character(jsonlite::toJSON(v, auto_unbox = TRUE, null = "null", digits = NA))
  }, character(1))
  kinds <- vellomar:::value_kinds(texts, rep(FALSE, length(texts)))
  vellomar:::cells_to_values(vellomar:::convert_cells(texts, kinds, TRUE), kinds, TRUE)
}

failure_of <- function(e) {
  sub("^Element [0-9]+ of `json`(, column `v`)?: ", "", strsplit(conditionMessage(e), "\n")[[1]][[1]])
}

run_form <- function(json, expression, ...) {
  res <- tryCatch(suppressWarnings(jmespath_search(json, expression, on_error = "na", ...)),
                  error = identity)
  if (inherits(res, "error")) {
    return(list(value = NULL, failed = rep(failure_of(res), length(json))))
  }
  failed <- rep(NA_character_, length(json))
  table <- jmespath_failures(res)
  if (nrow(table) > 0) failed[table$index] <- sub("\n.*", "", table$message)
  list(value = res, failed = failed)
}

# R values and data frame cells are judged one document at a time, so that
# each is shaped as a result of its own.
one_value <- function(json, expression, ...) {
  res <- tryCatch(suppressWarnings(jmespath_search(json, expression, on_error = "na", ...)),
                  error = function(e) NULL)
  if (is.data.frame(res)) res$v[[1]] else res[[1]]
}

# Batches are on where RcppSimdJson is installed (VELLOMAR_BATCHES=0 turns
# them off); with them, every case is also asked one document at a time.
batches <- Sys.getenv("VELLOMAR_BATCHES", "1") != "0" && requireNamespace("RcppSimdJson", quietly = TRUE)
options(vellomar.batches = batches)
# `forms` is evaluated (lazily) with batches off.
one_at_a_time <- function(forms) {
  old <- options(vellomar.batches = FALSE)
  on.exit(options(old))
  forms
}

# The data frame form has a second column, so that both cells of a row are
# asked together in one call, and split again.
frame_columns <- function(expression) c(v = expression, w = '`"x"`')

judge_case <- function(c) {
  rows <- by_case[[as.character(c)]]
  expression <- cases[[c + 1]][[2]]
  docs <- vapply(rows, function(r) r[[2]], numeric(1))
  json <- documents[docs + 1]
  kinds <- vapply(rows, function(r) r[[3]], character(1))
  values <- lapply(rows, function(r) r[[4]])
  text <- run_form(json, expression)
  r <- run_form(json, expression, as = "R")
  df <- run_form(json, frame_columns(expression))
  out <- list()
  note <- function(category, i, said) {
    out[[length(out) + 1]] <<- list(category = category, expression = expression,
                                    document = docs[[i]], said = said)
  }
  # the documents of a case go to the module in one batch where they can:
  # each form must give exactly what one call per document gives
  if (batches) {
    alone <- one_at_a_time(list(text = run_form(json, expression), r = run_form(json, expression, as = "R"),
                                df = run_form(json, frame_columns(expression))))
    for (form in names(alone)) {
      if (!identical(alone[[form]], list(text = text, r = r, df = df)[[form]])) {
        note(paste("wrong value: batches differ from one call per document, in", form), 1,
             paste(deparse(alone[[form]]$failed), collapse = " "))
      }
    }
  }
  for (i in seq_along(rows)) {
    failed <- c(text$failed[[i]], r$failed[[i]], df$failed[[i]])
    language <- Filter(function(alt) answers(alt[[2]], alt[[3]], text$value[[i]], text$failed[[i]]),
                       rows[[i]][-(1:4)])
    if (length(language) > 0) {
      note(paste("the language's answer, where both references differ:", language_rules[[language[[1]][[1]]]]),
           i, if (is.na(text$failed[[i]])) text$value[[i]] else text$failed[[i]])
      next
    }
    if (kinds[[i]] == "error") {
      if (all(is.na(failed))) {
        kind <- if (holds_big_integer(json[[i]])) {
          "known jsoncons difference, listed in ?jmespath_releases: an integer beyond 64 bits in the document"
        } else {
          paste("an answer where the language raises an error:", values[[i]])
        }
        note(kind, i, text$value[[i]])
      }
      next
    }
    if (any(!is.na(failed))) {
      message <- failed[!is.na(failed)][[1]]
      documented_error <- any(vapply(documented, grepl, logical(1), x = message))
      kind <- if (documented_error) {
        "documented error"
      } else if (refuses_merge_without_arguments(expression, message)) {
        "documented error, merge() without arguments before 1.3"
      } else if (holds_big_integer(json[[i]])) {
        "known jsoncons difference, listed in ?jmespath_releases: an integer beyond 64 bits in the document"
      } else {
        "error where the language answers"
      }
      note(paste0(kind, ": ", substr(sub(" at line [0-9]+ and column [0-9]+", "", message), 1, 70)), i, message)
      next
    }
    v <- values[[i]]
    got <- text$value[[i]]
    ok_text <- if (is.null(v)) is.na(got) else if (is.character(v)) identical(got, v) else same_json(got, v)
    if (!isTRUE(ok_text)) {
      if (!is.null(v) && !is.character(v) && reads_member_order(expression) && same_json_in_any_order(got, v)) {
        note("object members in another order, which is no part of an answer", i, got)
        next
      }
      known <- known_difference(expression, json[[i]], got, v)
      if (!is.null(known)) {
        note(paste("known jsoncons difference, listed in ?jmespath_releases:", known), i, got)
        next
      }
      # what the R forms give follows from the text, which is jsoncons's
      note("wrong value: text", i, got)
      next
    }
    expected <- normalise(expected_values(list(v))[[1]])
    # a string that reads as JSON looks the same as that JSON in text: there
    # the R forms show whether the text was right (jsoncons gave a string
    # where the language gives its JSON, or the other way round)
    got_r <- one_value(json[[i]], expression, as = "R")
    ambiguous <- (is.character(v) && isTRUE(jsonlite::validate(v))) ||
      (is.character(got_r) && length(got_r) == 1 && identical(got_r, got))
    if (!identical(normalise(got_r), expected)) {
      note(if (ambiguous) "wrong value: text" else "wrong value: R", i, paste(deparse(got_r), collapse = " "))
      next
    }
    got_df <- one_value(json[[i]], frame_columns(expression))
    if (!identical(normalise(got_df), expected)) {
      note(if (ambiguous) "wrong value: text" else "wrong value: data frame", i,
           paste(deparse(got_df), collapse = " "))
    }
  }
  out
}

case_of <- vapply(agreed, function(r) r[[1]], numeric(1))
by_case <- split(agreed, case_of)
numbers <- as.numeric(names(by_case))
found <- unlist(parallel::mclapply(numbers, judge_case, mc.cores = jobs), recursive = FALSE)

categories <- vapply(found, function(f) f$category, character(1))
cat(sprintf("judged: %d expressions, %d answers%s\n", length(by_case), length(agreed),
            if (batches) ", with batches and without" else ", one call per document"))
failing <- FALSE
for (category in sort(unique(categories))) {
  these <- found[categories == category]
  these <- these[order(vapply(these, function(f) nchar(f$expression), numeric(1)))]
  these <- these[!duplicated(vapply(these, function(f) f$expression, character(1)))]
  cat(sprintf("%6d  %s\n", sum(categories == category), category))
  for (f in head(these, examples)) {
    cat(sprintf("        e.g. %s  on document %d: %s\n", f$expression, f$document,
                substr(paste(f$said), 1, 100)))
  }
  if (startsWith(category, "wrong value")) failing <- TRUE
}
if (length(found) == 0) cat("no failures\n")
refused <- unique(vapply(Filter(function(f) grepl("^Not evaluated: jsoncons", f$said), found),
                         function(f) f$expression, character(1)))
cat(sprintf("refused: %d of %d expressions (%.2f%%)\n", length(refused), length(cases),
            100 * length(refused) / length(cases)))
quit(status = if (failing) 1 else 0)
