# Shortcuts for developers. The front door needs no make: scripts/demo and
# scripts/test install their own packages (make itself among them), and so do
# scripts/package, scripts/run-benchmarks and scripts/fuzz.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps build demo test bench fuzz package install clean

all: build

# Every package of every job.
deps:
	scripts/install-deps

build:
	scripts/install-deps build
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF $(CMAKE_FLAGS)
	cmake --build $(BUILD_DIR) -j $(JOBS) --target quorvane

demo:
	scripts/demo

# The whole suite, under ASan and UBSan, warnings as errors, in build-test/.
test:
	scripts/test

bench:
	scripts/run-benchmarks

fuzz:
	scripts/fuzz

package:
	scripts/package

install: build
	cmake --install $(BUILD_DIR) --prefix /usr/local

clean:
	rm -rf $(BUILD_DIR) build-test build-bench build-fuzz build-package dist
