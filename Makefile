# Convenience targets for people who have make; the README's ./run.sh and
# ./test.sh do not need it.
.PHONY: run test build clean

run:
	./run.sh

test:
	./test.sh

build:
	cmake -S . -B build -G Ninja && cmake --build build

clean:
	rm -rf build build-*
