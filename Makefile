# The two commands of the README (`make run`, `make test`) and their steps.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
BUILD ?= build
BUILD_ASAN ?= build-asan
BUILD_FUZZ ?= build-fuzz
# Seconds each fuzz target runs: long with `make fuzz`, briefly as part of `make test`.
FUZZ_SECONDS ?= 60
FUZZ_TEST_SECONDS ?= 5

# Compilation is cached with ccache when it is installed (scripts/deps.sh installs it), in its own
# folder (~/.cache/ccache), which outlives the build folders and the clones of this machine. Paths are
# taken relative to the clone, so a fresh clone elsewhere finds the same entries.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime
# Looked up when a build folder is configured (deps may have installed ccache within the same run).
CMAKE_CONFIGURE = cmake -G Ninja $$(command -v ccache >/dev/null && echo -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
# Both builds compile with clang when it is installed (scripts/deps.sh installs it for the fuzz
# targets), gcc otherwise; VORN_COMPILER=gcc asks for gcc. The compiler is chosen when a build folder is
# first configured: a folder configured before keeps its compiler (delete it to change).
VORN_COMPILER ?= clang
CMAKE_COMPILER = $$([ "$(VORN_COMPILER)" = clang ] && command -v clang++ >/dev/null && echo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)

.PHONY: run test deps frontend build build-cpp build-asan test-cpp test-cpp-rest test-asan test-frontend test-e2e test-fuzz fuzz bench bench-smoke clean

deps:
	@scripts/deps.sh

# The page the shell embeds, the end-to-end suite's test pages and the benchmark page, built together
# once for every shell of the build folder, and again only when a front-end file changed.
FRONTEND_STAMP := frontend/dist.stamp
FRONTEND_SOURCES := $(shell find frontend -path frontend/node_modules -prune -o -name 'dist*' -prune -o -type f -print) config/app.json

frontend: deps
	@$(MAKE) --no-print-directory $(FRONTEND_STAMP)

$(FRONTEND_STAMP): $(FRONTEND_SOURCES)
	cd frontend && npm run --silent build:all
	touch $@

$(BUILD)/build.ninja:
	$(CMAKE_CONFIGURE) -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release $(CMAKE_COMPILER)

build: frontend $(BUILD)/build.ninja
	ninja -C $(BUILD) -j $(JOBS)

# The C++ side alone: embeds the front end already in frontend/dist (built once when missing), so
# C++ work does not wait for a front-end rebuild.
frontend/dist/index.html:
	$(MAKE) --no-print-directory frontend

build-cpp: frontend/dist/index.html $(BUILD)/build.ninja
	ninja -C $(BUILD) -j $(JOBS)

# The sanitizer build takes the same compiler as the plain build: clang compiled it with 789 CPU-s
# against gcc's 1,363 (same flags, same machine).
$(BUILD_ASAN)/build.ninja:
	$(CMAKE_CONFIGURE) -S . -B $(BUILD_ASAN) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DVORN_SANITIZE=ON $(CMAKE_COMPILER)

build-asan: frontend/dist/index.html $(BUILD_ASAN)/build.ninja
	ninja -C $(BUILD_ASAN) -j $(JOBS) vorn_tests

run: build
	@scripts/run.sh $(BUILD)

# The two test programs (tests/CMakeLists.txt says which tests each holds) as a few processes each (a
# process per test costs more to start than most tests take to run; `ctest -L unit` or `-L engine` still
# runs them one by one), then the other C++ build tests through ctest. The plain build compiles the test
# programs only here and in test-cpp-rest.
test-cpp: build-cpp
	ninja -C $(BUILD) -j $(JOBS) vorn_tests vorn_engine_tests
	scripts/gtest-shards.sh $(BUILD)/tests/vorn_tests $(JOBS)
	scripts/gtest-shards.sh $(BUILD)/tests/vorn_engine_tests $$(( $(JOBS) * 2 ))
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) -LE 'unit|engine'

# What `make test` runs in the plain build: the engine tests (whole engine programs with the media tools,
# whose time goes to those processes; under the sanitizer they took most of its stage) and the C++ build
# tests that are not GoogleTest programs (the page-side scripts, the Explorer library under Wine). The
# unit tests run once, in the sanitizer stage. `make test-cpp` still runs them all here. ctest names the
# tests of a program that a build folder never compiled "<program>_NOT_BUILT"; they are not run here.
# Two shards per job: the engine tests spend about half their time waiting on the engine programs and
# media tools they start, so one shard per core leaves the cores half idle. The other tests run beside the
# shards (the Explorer library's test under Wine took 17 s on one core with the other idle after them);
# their output follows the shards'.
test-cpp-rest: build-cpp
	ninja -C $(BUILD) -j $(JOBS) vorn_engine_tests
	@rest=$$(mktemp); (cd $(BUILD) && ctest --output-on-failure -j $(JOBS) -LE 'unit|engine' -E NOT_BUILT) >$$rest 2>&1 & pid=$$!; \
	  scripts/gtest-shards.sh $(BUILD)/tests/vorn_engine_tests $$(( $(JOBS) * 2 )); shards=$$?; \
	  wait $$pid; others=$$?; cat $$rest; rm -f $$rest; [ $$shards -eq 0 ] && [ $$others -eq 0 ]

# The unit tests under AddressSanitizer and UndefinedBehaviorSanitizer. Two shards per job: some unit
# tests wait on the programs they start, and the sanitizer's start-up is paid once per shard.
test-asan: build-asan
	LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp:print_suppressions=0 scripts/gtest-shards.sh $(BUILD_ASAN)/tests/vorn_tests $$(( $(JOBS) * 2 ))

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

# Every stage in turn (deps, front end, C++ build, C++ tests, vitest, asan, fuzz, e2e, bench smoke), with a
# table of each stage's time at the end.
test:
	@MAKE="$(MAKE)" scripts/test.sh

bench: build
	scripts/bench.sh $(BUILD)

# Every benchmark once at a tiny size, so each is known to run to its end; the figures it prints are
# not measurements, and only a benchmark that fails or gives wrong answers fails the stage. The bridge
# load runs 4 s: idle connections hold its connection threads for 3 s before they are let go. The media
# benchmarks convert the fewest and smallest sources that still give each side work to share: two audio
# files of 1 s, two 160x120 clips of 1 s (and a light and a heavy one), two pictures of a megapixel.
bench-smoke: build-cpp
	BENCH_TRIPS=200 BENCH_ROUNDS=1 BENCH_STREAM_MIB=8 BENCH_STREAM_RUNS=1 BENCH_BRIDGE_SECONDS=4 \
	BENCH_MEDIA_MIB=16 BENCH_MEDIA_ROUNDS=1 BENCH_READ_MIB=4 BENCH_READ_ROUNDS=1 \
	BENCH_TABLE_FRAMES=20 BENCH_TABLE_ROUNDS=1 BENCH_REVIEW_ROWS=600 BENCH_PAINT_ROUNDS=1 \
	BENCH_AUDIO_FILES=2 BENCH_AUDIO_SECONDS=1 BENCH_AUDIO_PREPARE_FILES=100 BENCH_AUDIO_ROUNDS=1 \
	BENCH_VIDEO_CLIPS=2 BENCH_VIDEO_SECONDS=1 BENCH_VIDEO_SIZE=160x120 BENCH_VIDEO_ROUNDS=1 BENCH_VIDEO_PAIR_SECONDS=1 \
	BENCH_PICTURE_FILES=2 BENCH_PICTURE_MP=1 BENCH_DUP_FILES=300 BENCH_DUP_KB=8 BENCH_DUP_FIRST_SCANS=2 BENCH_DISCOVER_FILES=300 BENCH_PLAYER_TRACKS=300 BENCH_SAVE_MIB=8 \
	BENCH_INDEX_FILES=300 BENCH_INBOX_ITEMS=3000 BENCH_TYPING_ROUNDS=1 BENCH_TYPING_SOURCES=200 scripts/bench.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(BUILD_ASAN) $(BUILD_FUZZ) frontend/dist frontend/dist-fixtures frontend/dist-bench $(FRONTEND_STAMP)
