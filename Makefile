# Two entry points for people: `make run` and `make test` (see README.md).
JOBS ?= $(shell nproc)

.PHONY: deps run build test bench clean

deps:
	@sh scripts/deps.sh

build: deps
	cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DLINVAR_TESTS=OFF
	cmake --build build -j $(JOBS)

run: build
	./build/linvar

test: deps
	cmake -S . -B build-test -DCMAKE_BUILD_TYPE=Debug -DLINVAR_SANITIZE=ON -DLINVAR_WERROR=ON
	cmake --build build-test -j $(JOBS)
	cd build-test && ctest --output-on-failure --timeout 300

bench: build
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DLINVAR_TESTS=OFF -DLINVAR_BENCH=ON
	cmake --build build-bench -j $(JOBS) --target linvar_bench
	./build-bench/bench/linvar_bench --linvar ./build/linvar

clean:
	rm -rf build build-test build-bench
