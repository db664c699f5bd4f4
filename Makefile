# Short commands for the usual jobs (see README.md).  The builds themselves
# are the CMake presets: default (build/), asan (build/asan/) and aarch64
# (build/aarch64/).
JOBS ?= $(shell nproc)
PREFIX ?= /usr
# Seconds each fuzz target runs: in make test, and in make fuzz.
FUZZ_SMOKE_SECONDS ?= 3
FUZZ_SECONDS ?= 300
# The emulated board's kernels (see board below).
KERNELS = 6.1 6.12

.PHONY: all build aarch64 asan test test-asan fuzz-build fuzz demo board-shell bench setup install package clean board board-test \
	distro distro-test distro-shell test-host ctest-default ctest-asan test-distro \
	$(addprefix board-kernel-,$(KERNELS)) $(addprefix test-board-,$(KERNELS))

all: build

setup:
	scripts/setup build test package fuzz distro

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

# Everything, on the host build and on the sanitizer build, a short run of
# every fuzz target (which replays the inputs of past findings), the board
# build, the kernel modules and the whole system on the emulated board, and
# the packages of both architectures on a stock Debian arm64 system.
# Its steps run side by side where they can (test-steps below).
test:
	scripts/setup build test package fuzz board distro
	$(MAKE) -j8 --output-sync=target --no-print-directory TEST_STEPS=1 \
		test-host test-distro $(addprefix test-board-,$(KERNELS))

# The same tests against the sanitizer build.
test-asan: setup asan aarch64
	ctest --preset asan -j $(JOBS)

# The emulated board: its two kernels, 6.1 and 6.12 around the board's 6.7
# (kernel/board/build: cached, rebuilt when the configuration, the script,
# the kernel source or the compiler changes), and busybox for the initramfs.
# BOARD_KERNELS picks fewer: make board BOARD_KERNELS=6.12.
BUSYBOX = build/board/busybox/bin/busybox
BOARD_KERNELS ?= $(KERNELS)

board: $(addprefix board-kernel-,$(BOARD_KERNELS))
	$(MAKE) $(BUSYBOX)

$(addprefix board-kernel-,$(KERNELS)): board-kernel-%:
	scripts/setup build test board
	$(BACKGROUND) kernel/board/build -j $(JOBS) $* full

$(BUSYBOX):
	rm -rf build/board/debs
	scripts/setup --download build/board/debs busybox-static:arm64
	dpkg -x build/board/debs/busybox-static_*_arm64.deb build/board/busybox

# The suites' own makes (module and DKMS builds) are no part of a calling
# make's jobs.
SUITE = env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL /usr/bin/python3 -m pytest -q -p no:cacheprovider
BOARD_TESTS = $(SUITE) tests/board

board-test: board build aarch64
	$(BOARD_TESTS) --basetemp=build/board/pytest

# The main job: every deliverable at work on the emulated board, booting
# BOARD_KERNEL (6.1 or 6.12), the only kernel these two build.
BOARD_KERNEL ?= 6.1

demo: aarch64
	$(MAKE) board BOARD_KERNELS=$(BOARD_KERNEL)
	scripts/board demo --kernel $(BOARD_KERNEL)

board-shell: aarch64
	$(MAKE) board BOARD_KERNELS=$(BOARD_KERNEL)
	scripts/board shell --kernel $(BOARD_KERNEL)

# A stock Debian 12 arm64 system for the packages (tools/distro.py):
# its root file system is made by mmdebstrap and cached under
# ~/.cache/board-distro, made again when the archive serves other versions.
distro:
	scripts/setup build package distro
	$(BACKGROUND) scripts/distro root

# The packages of both builds (fields, lintian), then apt, DKMS, systemd,
# the modules and listmodes on that system booted under qemu, and a purge.
DISTRO_TESTS = $(SUITE) --basetemp=build/distro/pytest tests/distro

distro-test: distro build aarch64
	mkdir -p build/distro
	$(DISTRO_TESTS)

distro-shell: distro build aarch64
	scripts/distro shell

# make test's steps, run by make -j.  The Debian root and the board kernels
# are built from the start in what the host's builds (one after the other)
# and tests leave idle: the root and 6.1 at the lowest priority, 6.12 in the
# idle class, so that nothing else waits for them and 6.12 takes what the
# others leave, as in the single-threaded parts of their builds.  The host
# tests run before any emulated system, whose load their timing would feel;
# then the emulated suites run one at a time (the lock), each once its
# system is there, while what the others need is still being built.
ifdef TEST_STEPS
BACKGROUND = nice -n 19
board-kernel-6.12: BACKGROUND = chrt --idle 0
# The host's builds one after the other: side by side they take longer.
aarch64: | build
asan: | aarch64
fuzz-build: | asan
endif
ONE_SUITE = flock build/emulated-suite.lock

test-host: build aarch64 asan fuzz-build
	$(MAKE) -j2 --output-sync=target --no-print-directory ctest-default ctest-asan
	$(SUITE) -m aarch64 tests/cli
	fuzz/run --seconds $(FUZZ_SMOKE_SECONDS) --parallel $(JOBS)

ctest-default:
	ctest --preset default -j $(JOBS)

ctest-asan:
	ctest --preset asan -j $(JOBS)

$(addprefix test-board-,$(KERNELS)): test-board-%: board-kernel-% $(BUSYBOX) build aarch64 test-host
	BOARD_TEST_KERNELS=$* $(ONE_SUITE) $(BOARD_TESTS) --basetemp=build/board/pytest-$*

test-distro: distro build aarch64 test-host
	mkdir -p build/distro
	$(ONE_SUITE) $(DISTRO_TESTS)

# The fuzz targets: clang, libFuzzer, ASan and UBSan, in build/fuzz.
fuzz-build:
	scripts/setup build fuzz
	cmake -S fuzz -B build/fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
	cmake --build build/fuzz -j $(JOBS)

fuzz: fuzz-build
	fuzz/run --seconds $(FUZZ_SECONDS)

# Measurements, not tests: see bench/ (bench/run installs the peers).
bench: build
	bench/run

# make install DESTDIR=/some/root PREFIX=/usr
install: build
	cmake --preset default -DCMAKE_INSTALL_PREFIX=$(PREFIX) >/dev/null
	DESTDIR=$(DESTDIR) cmake --install build

# Debian packages for the host and the board, in build/packages/.
package: build aarch64
	scripts/setup package
	cd build && cpack -B $(CURDIR)/build/packages
	cd build/aarch64 && cpack -B $(CURDIR)/build/packages

clean:
	rm -rf build
