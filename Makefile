# make run   installs what is missing, builds, and prints the envelope of `collect --dry-run`
# make test  installs what is missing, builds, and runs every test
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps configure build run test clean

all: build

deps:
	bash scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: configure
	ninja -C $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/cli/nimbrel-endpoint-cli collect --dry-run

test: build
	ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure --timeout 900

clean:
	rm -rf $(BUILD) build-asan
