# Thin wrapper around CMake: `make run` and `make test` set up everything they need.
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)
ARGS ?=

.PHONY: all deps test-deps configure build run test bench clean

all: build

deps:
	scripts/install-deps

test-deps:
	scripts/install-deps --test

configure:
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE)

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: deps build
	$(BUILD_DIR)/app/beluta $(ARGS)

test: test-deps build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

bench: test-deps build
	$(BUILD_DIR)/bench/bench_input_latency
	$(BUILD_DIR)/bench/bench_sound_latency
	$(BUILD_DIR)/bench/bench_startup
	$(BUILD_DIR)/bench/bench_burst

clean:
	rm -rf $(BUILD_DIR)
