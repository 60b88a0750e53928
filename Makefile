# The face of the project: `make run`, `make test`, `make bench`.
PRESET ?= ci
JOBS ?= $(shell nproc)
BUILD := build/$(PRESET)

.PHONY: deps configure build test run bench fuzz fuzz-build clean

deps:
	@scripts/deps

configure: deps
	@cmake --preset $(PRESET) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

FUZZ_SECONDS ?= 180
FUZZ_CI_SECONDS ?= 20

test: build fuzz-build
	@ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 300
	@scripts/fuzz build/fuzz $(FUZZ_CI_SECONDS)

run: build
	@scripts/run $(BUILD)

bench: deps
	@cmake --preset release >/dev/null
	@cmake --build build/release -j $(JOBS) --target benchmarks
	@for b in build/release/bench/bench_*; do [ -x "$$b" ] && "$$b"; done

fuzz-build: deps
	@cmake --preset fuzz >/dev/null
	@cmake --build build/fuzz -j $(JOBS) --target fuzzers

# Every harness for FUZZ_SECONDS (default 180 s) each.
fuzz: fuzz-build
	@scripts/fuzz build/fuzz $(FUZZ_SECONDS)

clean:
	rm -rf build
