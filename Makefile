# The face of the project: `make run`, `make test`, `make bench`.
PRESET ?= ci
JOBS ?= $(shell nproc)
BUILD := build/$(PRESET)

.PHONY: deps configure build test run bench clean

deps:
	@scripts/deps

configure: deps
	@cmake --preset $(PRESET) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 300

run: build
	@scripts/run $(BUILD)

bench: deps
	@cmake --preset release >/dev/null
	@cmake --build build/release -j $(JOBS) --target benchmarks
	@for b in build/release/bench/bench_*; do [ -x "$$b" ] && "$$b"; done

clean:
	rm -rf build
