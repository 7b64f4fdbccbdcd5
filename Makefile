# Thin wrapper around CMake: `make run` and `make test` set up everything they need.
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
# At most four compile jobs: enough for this small program, gentle on shared machines.
JOBS ?= $(shell n=$$(nproc 2>/dev/null || echo 1); [ $$n -gt 4 ] && n=4; echo $$n)
ARGS ?=
SANITIZE_DIR ?= build-sanitize

.PHONY: all deps test-deps build build-tests run test test-sanitize package bench clean

all: build

deps:
	scripts/install-deps

test-deps:
	scripts/install-deps --test

# The program alone needs no test packages; the tests are built by `make test`.
build: deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DBELUTA_TESTS=OFF
	cmake --build $(BUILD_DIR) -j $(JOBS)

build-tests: test-deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DBELUTA_TESTS=ON
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	$(BUILD_DIR)/app/beluta $(ARGS)

test: build-tests
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)
	$(MAKE) test-sanitize

# The Debian package (and its debug symbols, beluta-dbgsym) of the program alone, in $(BUILD_DIR).
package: build
	cd $(BUILD_DIR) && cpack

# The same tests again on a build with AddressSanitizer and UndefinedBehaviorSanitizer.
test-sanitize: test-deps
	cmake -S . -B $(SANITIZE_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DBELUTA_TESTS=ON -DBELUTA_SANITIZE=ON
	cmake --build $(SANITIZE_DIR) -j $(JOBS)
	cd $(SANITIZE_DIR) && ctest --output-on-failure -j $(JOBS)

# The benchmarks are built with the tests; each prints its figures (see bench/README.md).
bench: build-tests
	$(BUILD_DIR)/bench/bench_input_latency
	$(BUILD_DIR)/bench/bench_sound_latency
	$(BUILD_DIR)/bench/bench_startup
	$(BUILD_DIR)/bench/bench_burst

clean:
	rm -rf $(BUILD_DIR) $(SANITIZE_DIR)
