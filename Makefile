# The face of the project: `make run`, `make test`, `make bench`.
PRESET ?= ci
JOBS ?= $(shell nproc)
BUILD := build/$(PRESET)

# The suites of the asynchronous primitives, the node link, the tool server, the task engine
# and the daemon, which also run under ThreadSanitizer: their tests run on a multi-threaded
# runtime.
TSAN_SUITES := ${shell grep -ho '^TEST\(_F\)\?([A-Za-z0-9_]*' client/async/*_test.cpp \
	client/link/*_test.cpp client/tools/*_test.cpp client/tasks/*_test.cpp \
	client/daemon/*_test.cpp client/discovery/*_test.cpp | sed 's/.*(//' | sort -u | paste -sd'|'}

.PHONY: deps configure build test tsan-test run bench fuzz fuzz-build kill-test clean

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
	@$(MAKE) --no-print-directory tsan-test
	@scripts/fuzz build/fuzz $(FUZZ_CI_SECONDS)

# Any ThreadSanitizer report fails its test.
tsan-test: deps
	@cmake --preset tsan >/dev/null
	@cmake --build build/tsan -j $(JOBS) --target parlox_async_tests parlox_client_tests
	@TSAN_OPTIONS="halt_on_error=1 abort_on_error=1 second_deadlock_stack=1" \
	  ctest --test-dir build/tsan --output-on-failure -j $(JOBS) --timeout 300 \
	  -R '^($(TSAN_SUITES))\.'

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

KILL_POINTS ?= 1000
KILL_SEED ?= 26
KILL_TESTS ?= KillTest.*

# The daemon killed at KILL_POINTS moments (CI runs a few of them as part of the e2e tests):
# plainly, with the node cutting connections, and with the home's disk filling up; KILL_TESTS
# picks among them (KillTest.NothingIsLostOrDoneTwiceAcrossKills is the plain one).
kill-test: configure
	@cmake --build $(BUILD) -j $(JOBS) --target e2e_tests
	@PARLOX_BIN=$(BUILD)/cli/parlox PARLOX_KILL_POINTS=$(KILL_POINTS) PARLOX_KILL_SEED=$(KILL_SEED) \
	  $(BUILD)/testkit/e2e/e2e_tests --gtest_filter='$(KILL_TESTS)'

clean:
	rm -rf build
