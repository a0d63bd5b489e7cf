# Entry points: `make run` and `make test` set up, build and run on a fresh Debian 12 machine.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: setup configure build run test sanitize bench fuzz clean

setup:
	@scripts/setup

configure: setup
	@[ -f $(BUILD)/build.ninja ] || cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# Starts the app from the bundle in the foreground (it brings up the daemon), on a private Xvfb
# when there is no display. Ctrl-C ends both.
run: build
	@scripts/run $(BUILD)

# A test gets up to three tries; the run then names every test that needed more than one.
test: build
	@scripts/run-tests $(BUILD) --output-on-failure -j $(JOBS) --timeout 600 --repeat until-pass:3

# Both programs and their tests built with AddressSanitizer and UndefinedBehaviorSanitizer in
# build-sanitize, apart from the normal build, and the tests run there (scripts/sanitize).
sanitize: setup
	@JOBS=$(JOBS) scripts/sanitize build-sanitize

bench: build
	@scripts/setup --bench
	@scripts/bench $(BUILD)

# The libFuzzer targets of fuzz/, built with clang apart from the normal build, each run for
# FUZZ_SECONDS (default 600), two at a time; what they find lands in fuzz/corpus/ (scripts/fuzz).
fuzz: setup
	@scripts/fuzz

clean:
	rm -rf $(BUILD) build-sanitize build-fuzz
