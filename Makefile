# Set-up commands for a fresh Debian machine. Each target installs what it needs.
JOBS ?= $(shell nproc)
CMAKE_GEN := -G Ninja

.PHONY: deps configure build build-check serve test bench clean

deps:
	scripts/install-deps

# Configures build/ (quick when nothing changed); each target then builds only what it needs.
configure: deps
	cmake -S . -B build $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo

# The two programs: vorn-cli and the desktop program vorn.
build: configure
	cmake --build build -j $(JOBS) --target vorn-cli vorn

# The check build: sanitizers on, every warning an error, every target (tests included).
build-check: deps
	cmake -S . -B build-check $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DVORN_SANITIZE=ON -DVORN_WERROR=ON
	cmake --build build-check -j $(JOBS)

# Serving needs vorn-cli alone (the front-end bundle is embedded into it).
serve: configure
	cmake --build build -j $(JOBS) --target vorn-cli
	build/vorn-cli serve

test: build-check
	cd build-check && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS)

bench: configure
	cmake --build build -j $(JOBS) --target vorn-cli vorn-bench bench-upstream bench-floor-proxy vorn-alloc-count
	build/vorn-bench
	bench/gateway-overhead

clean:
	rm -rf build build-check
