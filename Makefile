# Developer entry points. `make demo` and `make test` set up a fresh machine
# themselves (tools/install-deps) before doing their job.
R ?= R
RSCRIPT ?= Rscript

.PHONY: deps install demo test docs clean

deps:
	tools/install-deps

install: deps
	$(R) CMD INSTALL --preclean .

demo: install
	$(RSCRIPT) tools/demo.R

test: deps
	tools/check-package

# Regenerates NAMESPACE and man/ from the roxygen comments in R/.
docs:
	tools/install-deps dev
	$(RSCRIPT) -e 'roxygen2::roxygenise(load_code = "source")'

clean:
	./cleanup
