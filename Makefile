# Short commands for the usual jobs (see README.md).  The builds themselves
# are the CMake presets: default (build/), asan (build/asan/) and aarch64
# (build/aarch64/).
JOBS ?= $(shell nproc)
# Seconds each fuzz target runs: in make test, and in make fuzz.
FUZZ_SMOKE_SECONDS ?= 3
FUZZ_SECONDS ?= 300

.PHONY: all build aarch64 asan test test-asan fuzz-build fuzz demo bench setup clean

all: build

setup:
	scripts/setup build test fuzz

build:
	scripts/setup build
	cmake --preset default
	cmake --build --preset default -j $(JOBS)

aarch64:
	scripts/setup build
	cmake --preset aarch64
	cmake --build --preset aarch64 -j $(JOBS)

asan:
	scripts/setup build
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)

# Everything, on the host build and on the sanitizer build, then a short
# run of every fuzz target (which replays the inputs of past findings);
# the board build is checked too.
test: setup build aarch64 asan fuzz-build
	ctest --preset default -j $(JOBS)
	ctest --preset asan -j $(JOBS)
	fuzz/run --seconds $(FUZZ_SMOKE_SECONDS) --parallel $(JOBS)

# The same tests against the sanitizer build.
test-asan: setup asan aarch64
	ctest --preset asan -j $(JOBS)

# The fuzz targets: clang, libFuzzer, ASan and UBSan, in build/fuzz.
fuzz-build:
	scripts/setup build fuzz
	cmake -S fuzz -B build/fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
	cmake --build build/fuzz -j $(JOBS)

fuzz: fuzz-build
	fuzz/run --seconds $(FUZZ_SECONDS)

demo: build
	scripts/demo

# Measurements, not tests: see bench/ (bench/run installs the peers).
bench: build
	bench/run

clean:
	rm -rf build
