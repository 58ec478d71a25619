# Runs a few queries on the order export bundled with the package.
library(vellomar)

path <- system.file("extdata", "orders.json", package = "vellomar")
json <- paste(readLines(path, encoding = "UTF-8"), collapse = "\n")

show <- function(expression) {
  cat(sprintf("%-50s %s\n", expression, jmespath_search(json, expression)))
}

cat("vellomar with jsoncons", jsoncons_version(), "on", basename(path), "\n\n")
show("shop")
show("orders[?status == 'shipped'].customer.name")
show("max_by(orders, &total).{id: id, total: total}")
show("sum(orders[].items[].qty)")
