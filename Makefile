# The two commands of the README: `make run` and `make test`. Each sets up what is
# missing on a fresh Debian 12 machine (apt-get as root, npm ci), builds, then runs.
SHELL := /bin/bash
BUILD ?= build
APT_PACKAGES := $(shell grep -v '^\#' tools/apt-packages.txt)

.PHONY: run test build setup bench soak clean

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

bench: build
	@tools/run-bench.sh $(BUILD)

# On air for MINUTES minutes (default 30): memory, descriptors and delivery each minute.
MINUTES ?= 30
soak: build
	@VZ_BUILD=$(BUILD) MINUTES=$(MINUTES) node bench/soak.mjs

clean:
	rm -rf $(BUILD) web/.art
