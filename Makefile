# The two commands of the README (`make run`, `make test`) and their steps.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
BUILD ?= build
BUILD_ASAN ?= build-asan
BUILD_FUZZ ?= build-fuzz
# Seconds each fuzz target runs: long with `make fuzz`, briefly as part of `make test`.
FUZZ_SECONDS ?= 60
FUZZ_TEST_SECONDS ?= 5

.PHONY: run test deps frontend build build-cpp build-asan test-cpp test-asan test-frontend test-e2e test-fuzz fuzz bench clean

deps:
	@scripts/deps.sh

frontend: deps
	@cd frontend && npm run --silent build && npm run --silent build:fixtures

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release

build: frontend $(BUILD)/build.ninja
	ninja -C $(BUILD) -j $(JOBS)

# The C++ side alone: embeds the front end already in frontend/dist (built once when missing), so
# C++ work does not wait for a front-end rebuild.
frontend/dist/index.html:
	$(MAKE) --no-print-directory frontend

build-cpp: frontend/dist/index.html $(BUILD)/build.ninja
	ninja -C $(BUILD) -j $(JOBS)

$(BUILD_ASAN)/build.ninja:
	cmake -S . -B $(BUILD_ASAN) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DVORN_SANITIZE=ON

build-asan: frontend/dist/index.html $(BUILD_ASAN)/build.ninja
	ninja -C $(BUILD_ASAN) -j $(JOBS) vorn_tests

run: build
	@scripts/run.sh $(BUILD)

test-cpp: build-cpp
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-asan: build-asan
	cd $(BUILD_ASAN) && ctest --output-on-failure -j $(JOBS)

test-frontend: deps
	cd frontend && npm test --silent

# Fuzz targets (fuzz/, one line each in fuzz/CMakeLists.txt; docs/fuzzing.md): a clang build of their
# own, each target run for a bounded time from its seed corpus.
test-fuzz: deps
	JOBS=$(JOBS) scripts/fuzz.sh $(BUILD_FUZZ) $(FUZZ_TEST_SECONDS) $(FUZZ_TARGETS)

fuzz: deps
	JOBS=$(JOBS) scripts/fuzz.sh $(BUILD_FUZZ) $(FUZZ_SECONDS) $(FUZZ_TARGETS)

test-e2e: build
	scripts/e2e.sh $(BUILD)

test: build
	$(MAKE) --no-print-directory test-cpp
	$(MAKE) --no-print-directory test-frontend
	$(MAKE) --no-print-directory test-asan
	$(MAKE) --no-print-directory test-fuzz
	$(MAKE) --no-print-directory test-e2e

bench: build
	scripts/bench.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(BUILD_ASAN) $(BUILD_FUZZ) frontend/dist
