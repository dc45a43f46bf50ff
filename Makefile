# Convenience targets for people who have make; the README's ./run.sh and
# ./test.sh do not need it.
.PHONY: run test test-all fuzz build clean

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

clean:
	rm -rf build build-*
