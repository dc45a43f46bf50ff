# Convenience targets for people who have make; the README's ./run.sh and
# ./test.sh do not need it. `make` alone builds; `make help` lists the targets.
.PHONY: build help run test test-all fuzz bench zip clean
.DEFAULT_GOAL := build

# Everything into build/: the function, fninvoke, fnbench, the examples, the tests.
build:
	cmake --preset default && cmake --build build

help:
	@echo "make targets:"
	@echo "  build     (the default) everything into build/: the function, fninvoke, fnbench, the tests"
	@echo "  run       ./run.sh: build and start the function on PORT (default 9001)"
	@echo "  test      ./test.sh: build and run every test"
	@echo "  test-all  ./test.sh --all: also under the sanitizers, then the fuzzers (CI)"
	@echo "  fuzz      each fuzz target for FUZZ_SECONDS (default 60)"
	@echo "  zip       build/hello-function.zip, the deployable archive"
	@echo "  bench     the micro-benchmarks, fnbench's report (STRICT=1 fails on a missed target), the HTTP"
	@echo "            front's cost and the serving targets against the perf tools (PERF=DIR, default ../shared/perf)"
	@echo "  clean     remove build/ and build-*/"
	@echo "  help      this list"

run:
	./run.sh

test:
	./test.sh

# The normal suite, then again under the sanitizers, then the fuzzers.
test-all:
	./test.sh --all

# Each fuzz target for FUZZ_SECONDS (default 60), by scripts/run_fuzz.sh as
# ./test.sh --all runs them; what they find is kept in build-fuzz/fuzz/<name>.work/.
fuzz:
	cmake --workflow --preset fuzz

# build/hello-function.zip: the deployable archive, the static executable alone.
zip:
	cmake --preset default >/dev/null && cmake --build build --target zip

# Builds everything, runs the micro-benchmarks, then fnbench's side-by-side
# measurements against the limit server, ending with the table of targets,
# with its pictures drawn into build/bench/ (latency-1x1.svg,
# latency-64x4.svg, rounds.svg); then what the HTTP front of fninvoke serve
# costs, beside a plain server of the same HTTP library (bench/http_front.sh);
# last, when the perf tools are there (PERF=DIR, by default ../shared/perf),
# the serving targets against their reference servers in rounds
# (bench/serving_targets.sh).
# STRICT=1 makes a missed target fail the run (fnbench report --strict).
#
# Debian's libbenchmark is itself built without NDEBUG, so every benchmark
# warns "Library was built as DEBUG": that is the library's own build, not
# ours. The warning is said once here and left out; the context lines of each
# benchmark name the build type our code was compiled with.
bench: SHELL := /bin/bash
bench:
	cmake --preset default >/dev/null && cmake --build build
	@echo "note: the system's benchmark library calls itself a DEBUG build (Debian builds it without NDEBUG);" \
	  "its warning is left out below. Our code: $$(sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' build/CMakeCache.txt)."
	@set -o pipefail; type=$$(sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' build/CMakeCache.txt); \
	for b in build/bench/*_benchmark; do \
	  [ -x "$$b" ] || continue; echo "== $$b"; \
	  "$$b" --benchmark_context=build_type="$$type" 2>&1 | grep -v 'Library was built as DEBUG' || exit 1; \
	done
	build/fnbench report --plot build/bench$(if $(filter 1,$(STRICT)), --strict)
	bench/http_front.sh build
	@perf=$${PERF:-../shared/perf}; if [ -f "$$perf/compare.sh" ]; then bench/serving_targets.sh --perf "$$perf" build; \
	else echo "serving targets: skipped, no perf tools in $$perf (make bench PERF=DIR)"; fi

clean:
	rm -rf build build-*
