# Convenience targets for people who have make; the README's ./run.sh and
# ./test.sh do not need it.
.PHONY: run test test-all fuzz bench build zip clean

run:
	./run.sh

test:
	./test.sh

# The normal suite, then again under the sanitizers, then the fuzzers.
test-all:
	./test.sh --all

# Each fuzz target for FUZZ_SECONDS (default 60).
fuzz:
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DFN_FUZZ=ON -DFN_BENCH=OFF
	cmake --build build-fuzz --target fuzz_targets
	for t in build-fuzz/fuzz/*_fuzz; do n=$$(basename $$t); mkdir -p build-fuzz/new-$$n; \
	  $$t -max_total_time=$${FUZZ_SECONDS:-60} -rss_limit_mb=1024 -timeout=10 \
	  -artifact_prefix=build-fuzz/ build-fuzz/new-$$n fuzz/corpus/$$n || exit 1; done

build:
	cmake -S . -B build -G Ninja && cmake --build build

# build/hello-function.zip: the deployable archive, the static executable alone.
zip:
	cmake -S . -B build -G Ninja >/dev/null && cmake --build build --target zip

# Builds everything, runs the micro-benchmarks, then fnbench's side-by-side
# measurements against the limit server, ending with the table of targets.
bench:
	cmake -S . -B build -G Ninja -DFN_BENCH=ON >/dev/null && cmake --build build
	@for b in build/bench/*_benchmark; do \
	  [ -x "$$b" ] || continue; echo "== $$b"; "$$b" || exit 1; \
	done
	build/fnbench report

clean:
	rm -rf build build-*
