# Short commands for the usual jobs (see README.md).  The builds themselves
# are the CMake presets: default (build/), asan (build/asan/) and aarch64
# (build/aarch64/).
JOBS ?= $(shell nproc)
PREFIX ?= /usr
# Seconds each fuzz target runs: in make test, and in make fuzz.
FUZZ_SMOKE_SECONDS ?= 3
FUZZ_SECONDS ?= 300

.PHONY: all build aarch64 asan test test-asan fuzz-build fuzz demo board-shell bench setup install package clean board board-test \
	distro distro-test distro-shell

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
test: setup build aarch64 asan fuzz-build
	ctest --preset default -j $(JOBS)
	ctest --preset asan -j $(JOBS)
	/usr/bin/python3 -m pytest -q -p no:cacheprovider -m aarch64 tests/cli
	fuzz/run --seconds $(FUZZ_SMOKE_SECONDS) --parallel $(JOBS)
	$(MAKE) board-test
	$(MAKE) distro-test

# The same tests against the sanitizer build.
test-asan: setup asan aarch64
	ctest --preset asan -j $(JOBS)

# The emulated board: its two kernels, 6.1 and 6.12 around the board's 6.7
# (kernel/board/build: cached, rebuilt when the config fragment, the script,
# the kernel source or the compiler changes), and busybox for the initramfs.
# BOARD_KERNELS picks fewer: make board BOARD_KERNELS=6.12.
BUSYBOX = build/board/busybox/bin/busybox
BOARD_KERNELS ?= 6.1 6.12

board:
	scripts/setup build test board
	for version in $(BOARD_KERNELS); do \
		kernel/board/build -j $(JOBS) $$version full || exit; \
	done
	$(MAKE) $(BUSYBOX)

$(BUSYBOX):
	rm -rf build/board/debs
	scripts/setup --download build/board/debs busybox-static:arm64
	dpkg -x build/board/debs/busybox-static_*_arm64.deb build/board/busybox

board-test: board aarch64
	/usr/bin/python3 -m pytest -q -p no:cacheprovider --basetemp=build/board/pytest tests/board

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
	scripts/distro root

# The packages of both builds (fields, lintian), then apt, DKMS, systemd,
# the modules and listmodes on that system booted under qemu, and a purge.
distro-test: distro build aarch64
	mkdir -p build/distro
	/usr/bin/python3 -m pytest -q -p no:cacheprovider --basetemp=build/distro/pytest tests/distro

distro-shell: distro build aarch64
	scripts/distro shell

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
