"""The emulated board: an aarch64 qemu -M virt machine booting the board
kernel (built from Debian's linux-source by kernel/board/build) with a
busybox initramfs.  Shared by `scripts/board` (make demo, make
board-shell) and the board tests (tests/board/).

  kernel  -- the kernel trees, building modules against them, module trees
  image   -- initramfs, the guest's /init, the aarch64 runtime libraries
  qemu    -- device trees and overlays, the qemu command line, one boot
  report  -- the checks' output sections and the kernel's fault reports
  system  -- the whole board: modules, daemon, listmodes, syslog
"""
import pathlib

ROOT = pathlib.Path(__file__).resolve().parents[2]
BOARD = ROOT / "build" / "board"
BUSYBOX = BOARD / "busybox" / "bin" / "busybox"
# The two kernels around the board's 6.7; the first is the default one.
KERNELS = ("6.1", "6.12")
