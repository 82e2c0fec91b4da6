# Front door. `make demo` runs a demonstration deployment, `make test` runs the
# whole test suite; both install their Debian packages first.
BUILD_DIR ?= build
TEST_BUILD_DIR ?= build-test
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps build demo test bench install fuzz clean

all: build

deps:
	scripts/install-deps

build: deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)
	cmake --build $(BUILD_DIR) -j $(JOBS) --target quorvane

demo: build
	scripts/demo $(BUILD_DIR)/quorvane

# The whole suite runs against a build with AddressSanitizer and
# UndefinedBehaviorSanitizer, warnings as errors.
test: deps
	cmake -S . -B $(TEST_BUILD_DIR) -DCMAKE_BUILD_TYPE=Debug -DQUORVANE_SANITIZE=ON -DQUORVANE_WERROR=ON $(CMAKE_FLAGS)
	cmake --build $(TEST_BUILD_DIR) -j $(JOBS)
	cd $(TEST_BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

bench: deps
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DQUORVANE_BENCH=ON -DBUILD_TESTING=OFF
	cmake --build build-bench -j $(JOBS)
	scripts/run-benchmarks build-bench

install: build
	cmake --install $(BUILD_DIR) --prefix /usr/local

clean:
	rm -rf $(BUILD_DIR) $(TEST_BUILD_DIR) build-bench build-fuzz
