# The face of the project: `make run`, `make test`, `make bench`.
PRESET ?= ci
JOBS ?= $(shell nproc)
BUILD := build/$(PRESET)

# The test programs of the asynchronous primitives, the client and the sandbox, which run under
# ThreadSanitizer on a multi-threaded runtime. The `ci` build leaves the first two out: their
# suites run only here, so the client's tests are compiled once.
TSAN_TESTS := parlox_async_tests parlox_client_tests parlox_sandbox_tests

.PHONY: deps test-deps configure build test tsan-test run bench fuzz kill-test clean

deps:
	@scripts/deps

# The npm tooling of the end-to-end tests (the MCP SDK, the real runtime CLIs): `make test` only.
test-deps:
	@scripts/deps --tests

configure: deps
	@cmake --preset $(PRESET) >/dev/null

# The `ci` preset is one build for the tests and the fuzzers: every target is checked by ASan and
# UBSan, and the harnesses link the objects the tests ran.
build: configure
	@echo "make: building everything in $(BUILD) (the first time takes a while)" >&2
	@cmake --build $(BUILD) -j $(JOBS)

FUZZ_SECONDS ?= 180
FUZZ_CI_SECONDS ?= 20

test: build test-deps
	@scripts/floors
	@ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 300
	@$(MAKE) --no-print-directory tsan-test
	@scripts/fuzz $(BUILD) $(FUZZ_CI_SECONDS)

# Any ThreadSanitizer report fails its test.
tsan-test: deps
	@cmake --preset tsan >/dev/null
	@echo "make: building the asynchronous suites under ThreadSanitizer in build/tsan" >&2
	@cmake --build build/tsan -j $(JOBS) --target $(TSAN_TESTS)
	@TSAN_OPTIONS="halt_on_error=1 abort_on_error=1 second_deadlock_stack=1" \
	  ctest --test-dir build/tsan --output-on-failure -j $(JOBS) --timeout 300 \
	  -L '^($(subst $(eval) ,|,$(TSAN_TESTS)))$$'

run: configure
	@scripts/run $(BUILD)

bench: deps
	@cmake --preset release >/dev/null
	@cmake --build build/release -j $(JOBS) --target benchmarks
	@for b in build/release/bench/bench_*; do [ -x "$$b" ] && "$$b"; done

# Every harness for FUZZ_SECONDS (default 180 s) each.
fuzz: configure
	@cmake --build $(BUILD) -j $(JOBS) --target fuzzers
	@scripts/fuzz $(BUILD) $(FUZZ_SECONDS)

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
