# The public JMESPath compliance suite, read where the environment variable
# VELLOMAR_COMPLIANCE points (its tests/ folder of JSON files).
compliance_dir <- Sys.getenv("VELLOMAR_COMPLIANCE")

# JSON values compare by value: numbers whatever their type, object members
# in any order.
same_value <- function(x, y) {
  normal <- function(v) {
    if (is.list(v)) {
      if (!is.null(names(v))) v <- v[order(names(v))]
      return(lapply(v, normal))
    }
    if (is.numeric(v)) as.double(v) else v
  }
  identical(normal(x), normal(y))
}

compliance_answer <- function(given, case) {
  text <- tryCatch(.Call(`_vellomar_cpp_jmespath`, given, case$expression), error = function(e) NULL)
  if (!is.null(case$error)) return(if (is.null(text)) "" else paste("answered", text))
  if (is.null(text)) return("failed")
  expected <- case$result
  ok <- if (is.character(expected) && length(expected) == 1) {
    identical(text, expected)
  } else {
    got <- tryCatch(jsonlite::parse_json(text, simplifyVector = FALSE), error = function(e) NULL)
    same_value(got, expected)
  }
  if (ok) "" else paste("gave", text)
}

test_that("every case of the JMESPath compliance suite gets the language's answer", {
  skip_if(!nzchar(compliance_dir) || !dir.exists(compliance_dir), "no compliance suite")
  files <- list.files(compliance_dir, pattern = "\\.json$", full.names = TRUE)
  expect_gt(length(files), 0)
  for (file in files) {
    for (group in jsonlite::read_json(file, simplifyVector = FALSE)) {
      given <- as.character(jsonlite::toJSON(group$given, auto_unbox = TRUE, null = "null", digits = NA))
      for (case in group$cases) {
        # benchmark cases give no answer to check
        if (!any(c("result", "error") %in% names(case))) next
        expect_identical(compliance_answer(given, case), "",
                         label = sprintf("%s: %s", basename(file), case$expression))
      }
    }
  }
})
