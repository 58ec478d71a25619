# Developer entry points. `make demo` and `make test` set up a fresh machine
# themselves (tools/install-deps) before doing their job.
R ?= R
RSCRIPT ?= Rscript

.PHONY: deps install demo test docs clean bench fuzz fuzz-ci fuzz-replay differential wellformed reference valgrind memory budget-memory

deps:
	tools/install-deps

# Building and the demo need only what the package needs to run.
install:
	tools/install-deps build
	MAKEFLAGS=-j$(JOBS) $(R) CMD INSTALL --preclean .

demo: install
	$(RSCRIPT) tools/demo.R

test: deps
	tools/check-package

# Timings against the engine alone and other JSON tools; see bench/README.md.
bench: install
	tools/install-deps bench
	bench/setup
	$(RSCRIPT) bench/run.R

# Regenerates NAMESPACE and man/ from the roxygen comments in R/.
docs:
	tools/install-deps dev
	$(RSCRIPT) -e 'roxygen2::roxygenise(load_code = "source")'

clean:
	./cleanup
	rm -rf fuzz/build

# --- hostile input -----------------------------------------------------------
# The fuzzer and the differential harness build the module's C++ standalone,
# against the same jsoncons headers (JSONCONS_INCLUDE, when set).
FUZZ_SECONDS ?= 180
FUZZ_JOBS ?= 4
MUTANTS ?= 20000
JOBS ?= $(shell nproc)
INCLUDES = -Isrc $(if $(JSONCONS_INCLUDE),-I$(JSONCONS_INCLUDE))
# Each jsoncons release gets its own build folder: fuzz/build/<release>.
RELEASE = $(if $(JSONCONS_INCLUDE),$(notdir $(patsubst %/,%,$(patsubst %/include,%,$(patsubst %/,%,$(JSONCONS_INCLUDE))))),system)
BUILD = fuzz/build/$(RELEASE)
MODULE_SOURCES = src/vellomar.cpp src/expression_parser.cpp src/result_growth.cpp src/library_text.cpp src/release_faults.cpp src/functions.cpp src/library_functions.cpp
MODULE_HEADERS = src/vellomar.h src/expression.h src/library_functions.h
# The fuzzer looks for faults, not for slow answers: a lower limit on how far
# an expression may multiply its input keeps legal but costly inputs within
# its timeout.
FUZZ_RESULT_GROWTH ?= 4096

$(BUILD)/fuzz_search: fuzz/fuzz_search.cpp fuzz/describe_meaning.h $(MODULE_SOURCES) $(MODULE_HEADERS)
	tools/install-deps fuzz
	mkdir -p $(BUILD)/corpus
	clang++ -std=c++14 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
	  -DVELLOMAR_MAX_RESULT_GROWTH=$(FUZZ_RESULT_GROWTH) $(INCLUDES) fuzz/fuzz_search.cpp $(MODULE_SOURCES) -o $@

# Fuzzes for FUZZ_SECONDS with FUZZ_JOBS processes; stops at the first fault,
# whose input is written to $(BUILD)/.
fuzz: $(BUILD)/fuzz_search
	$(BUILD)/fuzz_search -fork=$(FUZZ_JOBS) -max_total_time=$(FUZZ_SECONDS) -timeout=5 \
	  -rss_limit_mb=2048 -max_len=16384 -dict=fuzz/jmespath.dict -artifact_prefix=$(BUILD)/ \
	  $(BUILD)/corpus fuzz/seeds

# A short session with a fixed seed, for CI: the same inputs on every run.
FUZZ_RUNS ?= 300000
fuzz-ci: $(BUILD)/fuzz_search
	$(BUILD)/fuzz_search -seed=1 -runs=$(FUZZ_RUNS) -timeout=5 -rss_limit_mb=2048 \
	  -max_len=16384 -dict=fuzz/jmespath.dict -artifact_prefix=$(BUILD)/ $(BUILD)/corpus fuzz/seeds

# Runs every input of the seed corpus once.
fuzz-replay: $(BUILD)/fuzz_search
	$(BUILD)/fuzz_search -runs=0 -timeout=5 -artifact_prefix=$(BUILD)/ -rss_limit_mb=2048 fuzz/seeds

$(BUILD)/differential: fuzz/differential.cpp fuzz/describe_meaning.h $(MODULE_SOURCES) $(MODULE_HEADERS)
	mkdir -p $(BUILD)
	$$(R CMD config CXX) -O2 $(INCLUDES) fuzz/differential.cpp $(MODULE_SOURCES) -o $@

# Compares the package with jsoncons alone on MUTANTS generated expressions,
# split over JOBS processes (each takes every JOBS-th expression of the same
# list); prints the most common pairs of differing error texts, then the
# summed counts.
differential: $(BUILD)/differential
	@rm -f $(BUILD)/differential-*.log; pids=""; for i in $$(seq 1 $(JOBS)); do \
	  $(BUILD)/differential fuzz/expressions.txt fuzz/documents.txt $(MUTANTS) 1 $$((i - 1))/$(JOBS) \
	    > $(BUILD)/differential-$$i.log 2>&1 & pids="$$pids $$!"; \
	done; status=0; for p in $$pids; do wait $$p || status=1; done; \
	cat $(BUILD)/differential-*.log | grep -v '^expressions\|^text-pair' || true; \
	awk '/^text-pair/ { n = $$2; $$1 = ""; $$2 = ""; p[$$0] += n } \
	  END { for (k in p) printf "%6d %s\n", p[k], k }' $(BUILD)/differential-*.log | sort -rn | head -n 15; \
	awk '/^expressions/ { for (i = 1; i < NF; i += 2) t[$$i] += $$(i + 1) } \
	  END { for (k in t) printf "%s %d\n", k, t[k] }' $(BUILD)/differential-*.log | sort; \
	exit $$status

$(BUILD)/replay: fuzz/replay.cpp $(MODULE_SOURCES) $(MODULE_HEADERS)
	tools/install-deps fuzz
	mkdir -p $(BUILD)
	clang++ -std=c++14 -g -O1 -fsanitize=address,undefined -fno-sanitize-recover=undefined \
	  $(INCLUDES) fuzz/replay.cpp $(MODULE_SOURCES) -o $@

# Runs WELLFORMED generated well-formed expressions (fuzz/reference/generate.py,
# seed SEED), each on five documents, under AddressSanitizer and
# UndefinedBehaviorSanitizer, split over JOBS processes; fails on any report.
WELLFORMED ?= 20000
SEED ?= 1
wellformed: $(BUILD)/replay
	@set -e; dir=$(BUILD)/wellformed-$(SEED); \
	if $(BUILD)/replay --has-variables; then vars=--variables; else vars=; fi; \
	python3 fuzz/reference/generate.py $(SEED) $(WELLFORMED) $$dir $$vars; \
	pids=""; for i in $$(seq 1 $(JOBS)); do \
	  ASAN_OPTIONS=detect_leaks=1 $(BUILD)/replay $$dir/documents.jsonl $$dir/cases.tsv $$((i - 1))/$(JOBS) \
	    > $$dir/answers-$$i.tsv 2> $$dir/report-$$i.txt & pids="$$pids $$!"; \
	done; status=0; for p in $$pids; do wait $$p || status=1; done; \
	if [ $$status -ne 0 ]; then head -n 30 $$dir/report-*.txt; exit 1; fi; \
	echo "wellformed: $(WELLFORMED) expressions (seed $(SEED)$${vars:+, with variables}) on $$(cat $$dir/answers-*.tsv | wc -l) documents, no sanitizer report"

# Judges the installed package by two other implementations of JMESPath on
# COUNT generated expressions (seed SEED); see fuzz/README.md.
COUNT ?= 20000
reference:
	tools/install-deps reference
	/usr/bin/python3 fuzz/reference/judge.py $(SEED) $(COUNT) $(BUILD)/reference-$(SEED) --jobs $(JOBS)

# No lost block from the module under valgrind, over mixed good and bad calls.
valgrind: install
	tools/valgrind-check

# Memory over 100,000 mixed calls in one process.
memory: install
	$(RSCRIPT) fuzz/leaks.R 100000

# Memory, open files and child processes over 10,000 budgeted calls.
budget-memory: install
	$(RSCRIPT) fuzz/budget-leaks.R 10000
