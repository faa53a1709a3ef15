# Two commands set everything up on a fresh Debian 12 or 13 machine: `make run` and `make test`.
BUILD_DIR ?= build
CMAKE_FLAGS ?=
ARGS ?=
# ARCH=arm64 or ARCH=armhf cross-builds `make build`, `make test` and `make package` for an ARM
# board in a build folder of its own (build-<arch>), and runs the tests there under qemu.
# ARCH=amd64 on an amd64 machine is its own architecture, as if left out.
ARCH ?=
ifeq ($(ARCH),$(shell dpkg --print-architecture 2>/dev/null))
override ARCH :=
endif
# The Debian release (bookworm, trixie) that `make package` builds for: this machine's own unless
# SUITE names another, whose package is built inside a root of that release
# (scripts/suite-root.sh), in a build folder of its own (build-<suite>[-<arch>]).
MACHINE_SUITE := $(shell . /etc/os-release 2>/dev/null && echo "$$VERSION_CODENAME")
SUITE ?= $(MACHINE_SUITE)
ifneq ($(ARCH),)
ifneq ($(filter-out arm64 armhf,$(ARCH)),)
$(error ARCH is amd64, arm64 or armhf (amd64 only on an amd64 machine))
endif
BUILD_DIR := build-$(ARCH)
# The benchmark measures this machine only.
CMAKE_FLAGS += -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/toolchain-$(ARCH).cmake -DOSTREVAN_BENCH=OFF
endif
# `make package` builds what the package holds, not every target first.
CMAKE_FLAGS += -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON
ifneq ($(SUITE),$(MACHINE_SUITE))
ifneq ($(filter-out bookworm trixie,$(SUITE)),)
$(error SUITE is bookworm or trixie)
endif
ifneq ($(filter-out package package-check,$(or $(MAKECMDGOALS),all)),)
$(error SUITE=$(SUITE) on this $(MACHINE_SUITE) machine goes with make package or package-check)
endif
BUILD_DIR := build-$(SUITE)$(if $(ARCH),-$(ARCH))
endif

.PHONY: all deps deps-test configure build run test test-asan test-tsan soak chaos hostile fuzz \
	bench bench-instructions package package-check relay-sim demo clean

all: build

deps:
	@scripts/install-deps.sh $(or $(ARCH),build)

deps-test:
	@scripts/install-deps.sh $(or $(ARCH),test)

configure: deps
	@test -f $(BUILD_DIR)/build.ninja || cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS)

build: configure
	@cmake --build $(BUILD_DIR)

# Without a configuration of its own the agent would use /var/lib/ostrevan/conf.json, whose folder
# only the package creates, and the panel could not save: start it on a fresh ./conf.json instead.
run: configure
	@cmake --build $(BUILD_DIR) --target ostrevan
	@if [ -z "$(ARGS)" ] && [ ! -e conf.json ] && [ ! -L conf.json ] && \
	   [ ! -e /var/lib/ostrevan/conf.json ]; then \
	  $(BUILD_DIR)/ostrevan -r conf.json; \
	fi
	$(BUILD_DIR)/ostrevan $(ARGS)

test: deps-test build
ifeq ($(ARCH),)
	@tests/browser/install.sh
	@cd $(BUILD_DIR) && ctest --output-on-failure -j 2
else
	@cd $(BUILD_DIR) && ctest --output-on-failure -j 2 --label-exclude native-only
endif

# The whole suite again under AddressSanitizer with UBSan, or under ThreadSanitizer.
test-asan: deps-test
	@scripts/test-sanitized.sh asan

test-tsan: deps-test
	@scripts/test-sanitized.sh tsan

# 100 000 network jobs through the real link and delivery under AddressSanitizer (the build-asan
# of test-asan); LeakSanitizer checks at the test program's exit. Not part of `make test`.
soak: deps-test
	@test -f build-asan/build.ninja || cmake -S . -B build-asan -G Ninja -DOSTREVAN_ASAN=ON
	@cmake --build build-asan --target link_tests
	@ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  build-asan/tests/link_tests --gtest_also_run_disabled_tests --gtest_filter='LinkSoak.*'

# The real agent for CHAOS_MINUTES between a relay, printers and a private print scheduler that
# misbehave, faults in the order of CHAOS_SEED (CHAOS_ARGS adds options such as
# --faults close-1001,drop or --steady-minutes 10). The last line sums up.
CHAOS_MINUTES ?= 30
CHAOS_SEED ?= 1
chaos: configure
	@cmake --build $(BUILD_DIR) --target ostrevan ostrevan-chaos
	@$(BUILD_DIR)/tests/ostrevan-chaos --minutes $(CHAOS_MINUTES) --seed $(CHAOS_SEED) $(CHAOS_ARGS)

# The real agent for HOSTILE_MINUTES against a relay that floods it, sends what is no frame and
# resets, kinds in the order of HOSTILE_SEED (HOSTILE_ARGS adds --flood-seconds N); it fails on
# a crash, on memory 16 MB over the idle figure, or when a sound relay gets no job printed after.
HOSTILE_MINUTES ?= 10
HOSTILE_SEED ?= 1
hostile: configure
	@cmake --build $(BUILD_DIR) --target ostrevan ostrevan-chaos
	@$(BUILD_DIR)/tests/ostrevan-chaos --hostile --minutes $(HOSTILE_MINUTES) \
	  --seed $(HOSTILE_SEED) $(HOSTILE_ARGS)

# Each libFuzzer target for FUZZ_SECONDS on a scratch copy of its seeds in fuzz/corpus/.
FUZZ_SECONDS ?= 60
fuzz:
	@scripts/install-deps.sh fuzz
	@FUZZ_SECONDS=$(FUZZ_SECONDS) scripts/run-fuzzers.sh

# Release build of the agent in its own directory, then the harness against the Python and
# Node.js peers; prints the table that bench/RESULTS.md keeps.
bench:
	@scripts/install-deps.sh bench
	@bench/node/install.sh
	@test -f build-bench/build.ninja || cmake -S . -B build-bench -G Ninja \
		-DCMAKE_BUILD_TYPE=Release -DOSTREVAN_TESTS=OFF
	@cmake --build build-bench --target ostrevan ostrevan-bench ostrevan-base64-bench
	@build-bench/bench/ostrevan-base64-bench
	@build-bench/bench/ostrevan-bench $(BENCH_ARGS)

# User-space instructions per network job at each size, counted by valgrind's callgrind: the
# same figures on a busy machine as on a quiet one (no hardware counters needed).
bench-instructions:
	@scripts/install-deps.sh bench
	@test -f build-bench/build.ninja || cmake -S . -B build-bench -G Ninja \
		-DCMAKE_BUILD_TYPE=Release -DOSTREVAN_TESTS=OFF
	@cmake --build build-bench --target ostrevan ostrevan-instructions
	@build-bench/bench/ostrevan-instructions $(INSTRUCTIONS_ARGS)

ifneq ($(SUITE),$(MACHINE_SUITE))
# Another release's package: the same command inside a root of that release, where install-deps
# picks its packages and dpkg-shlibdeps names its libraries.
package:
	@scripts/suite-root.sh build $(SUITE) -- make package ARCH=$(ARCH) BUILD_DIR=$(BUILD_DIR)
else
# The package needs the agent only: cpack then builds nothing more (see CMAKE_FLAGS above).
package: configure
	@scripts/install-deps.sh $(or $(ARCH),package)
	@cmake --build $(BUILD_DIR) --target ostrevan compressed_docs
	@cd $(BUILD_DIR) && cpack -G DEB
endif

# Builds the package of each release and architecture (or those SUITE and ARCH name), checks it
# as the package test does, installs it into a fresh root of its release with apt and runs it
# there (see tests/packaging/install-check.sh). Not part of `make test`: it takes long.
package-check:
	@tests/packaging/package-check.sh "$(if $(filter command line,$(origin SUITE)),$(SUITE))" \
	  "$(if $(filter command line,$(origin ARCH)),$(or $(ARCH),$(shell dpkg --print-architecture)))"

# The relay simulator of `make demo` on its own, for the agent of `make run` (conf.json's Server
# set to 127.0.0.1, RELAY_PORT, Secure "no"). It takes relay commands until Ctrl-D.
RELAY_PORT ?= 47700
relay-sim: configure
	@cmake --build $(BUILD_DIR) --target ostrevan-relay-sim
	$(BUILD_DIR)/tests/ostrevan-relay-sim --port $(RELAY_PORT)

demo: configure
	@cmake --build $(BUILD_DIR) --target ostrevan ostrevan-relay-sim ostrevan-demo-printer
	@tools/demo.sh $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR)
