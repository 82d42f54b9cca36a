# Set-up commands for a fresh Debian machine. Each target installs what it needs.
JOBS ?= $(shell nproc)
CMAKE_GEN := -G Ninja

.PHONY: deps configure pgo build build-check serve test bench clean

deps:
	scripts/install-deps

# Profile-guided optimisation of build/: on (the profile is made once, the first time), off, or
# renew (make it again, e.g. after large changes to the request path; `make pgo`).
PGO ?= on

# Configures build/ (quick when nothing changed); each target then builds only what it needs.
# The first time, it first builds an instrumented gateway and trains it (scripts/pgo-profile).
configure: deps
	opts="$$(PGO=$(PGO) JOBS=$(JOBS) scripts/pgo-profile build)" && \
	  cmake -S . -B build $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo $$opts

# Makes the optimised build's profile again.
pgo:
	$(MAKE) configure PGO=renew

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
