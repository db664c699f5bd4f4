"""The harness of the black-box tests (tests/cli, tests/faults).

  programs  the binaries under test, from the environment ctest sets
  devlog    the private /dev/log every run of the binary gets
  syslog    the test's own syslog socket, and the runner that uses it
  process   waiting for processes, running them as other users, naming
            them, reading their pidfiles
  terminal  a pseudo-terminal for the supervisor
  elf       what readelf says about a binary
  fixtures  the pytest fixtures and hooks the conftests wire in

Nothing here but fixtures.py imports pytest: the modules serve scripts too.
"""
