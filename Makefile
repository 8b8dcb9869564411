# The two commands of the README: `make run` and `make test`. Each sets up what is
# missing on a fresh Debian 12 machine (apt-get as root, npm ci), builds, then runs.
SHELL := /bin/bash
BUILD ?= build
APT_PACKAGES := $(shell grep -v '^\#' tools/apt-packages.txt)
FUZZ_APT_PACKAGES := $(shell grep -v '^\#' tools/apt-packages-fuzz.txt)
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60

.PHONY: run test build setup bench soak page-heap app-heap fuzz clean check-clang

run: build
	@tools/run-app.sh $(BUILD)/vozimbra

test: build
	@tools/run-tests.sh $(BUILD)

build: setup
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD)

setup: $(BUILD)/.setup-apt node_modules/.package-lock.json

$(BUILD)/.setup-apt: tools/apt-packages.txt
	@tools/setup-apt.sh $(APT_PACKAGES)
	@mkdir -p $(BUILD) && touch $@

node_modules/.package-lock.json: package-lock.json
	npm ci --no-audit --no-fund
	@touch $@

# The native code also builds warning-free with clang: every C++ source (the desktop
# shell, the core and the unit tests), warnings as errors, without the page build.
check-clang: setup
	@command -v clang++ >/dev/null || tools/setup-apt.sh clang
	@CC=clang CXX=clang++ cmake -S . -B build-clang -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_COMPILE_WARNING_AS_ERROR=ON -DVZ_TSAN_TESTS=OFF >/dev/null
	@cmake --build build-clang --target vozimbra_gui vozimbra_tests obs_server_harness

bench: build
	@tools/run-bench.sh $(BUILD)

# On air for MINUTES minutes (default 30): memory, descriptors and delivery each minute.
# The microphone is a private sound server's (bench/sound-server.mjs).
MINUTES ?= 30
soak: build
	@tools/setup-apt.sh pulseaudio
	@VZ_BUILD=$(BUILD) MINUTES=$(MINUTES) node bench/soak.mjs

# The pages' script heap after forced collections, on air for MINUTES minutes: in
# Chromium with DOM counters (page-heap), and in the app's own web view (app-heap).
page-heap: build
	@VZ_BUILD=$(BUILD) MINUTES=$(MINUTES) node bench/page-heap.mjs
app-heap: build
	@tools/setup-apt.sh pulseaudio
	@VZ_BUILD=$(BUILD) MINUTES=$(MINUTES) node bench/app-heap.mjs

# Each fuzz target under ASan/UBSan for FUZZ_SECONDS (docs/fuzzing.md); clang only here.
fuzz:
	@tools/setup-apt.sh $(APT_PACKAGES) $(FUZZ_APT_PACKAGES)
	@cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang \
		-DCMAKE_CXX_COMPILER=clang++ -DVZ_FUZZ=ON -DVZ_TESTS=OFF >/dev/null
	@cmake --build $(FUZZ_BUILD) --target fuzzers
	@tools/run-fuzz.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD) $(FUZZ_BUILD) web/.art
