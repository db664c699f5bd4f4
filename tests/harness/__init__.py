"""The harness of the black-box tests (tests/cli, tests/faults).

  programs  the binaries under test, from the environment ctest sets
  devlog    the private /dev/log every run of the binary gets
  syslog    the test's own syslog socket, and the runner that uses it
  process   waiting for processes, running them as other users, naming
            them, reading their pidfiles
  named     a named daemon of a test: started, asked about, stopped, and
            killed with its clients (and nothing else) at the end
  terminal  a pseudo-terminal for the supervisor
  elf       what readelf says about a binary
  fixtures  the pytest fixtures and hooks the conftests wire in

Of the modules only fixtures.py imports pytest: the rest serve scripts too.
The harness's own tests (test_*.py) stand beside the modules they check.
"""
