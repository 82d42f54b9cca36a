# Set-up commands for a fresh Debian machine. Each target installs what it needs.
JOBS ?= $(shell nproc)
CMAKE_GEN := -G Ninja

.PHONY: deps build build-check serve test bench clean

deps:
	scripts/install-deps

build: deps
	cmake -S . -B build $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build -j $(JOBS)

build-check: deps
	cmake -S . -B build-check $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DVORN_SANITIZE=ON
	cmake --build build-check -j $(JOBS)

serve: build
	build/vorn-cli serve

test: build-check
	cd build-check && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS)

bench: build
	build/vorn-bench
	bench/gateway-overhead

clean:
	rm -rf build build-check
