# Convenience targets for people who have make; the README's ./run.sh and
# ./test.sh do not need it.
.PHONY: run test build bench clean

run:
	./run.sh

test:
	./test.sh

build:
	cmake -S . -B build -G Ninja && cmake --build build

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
