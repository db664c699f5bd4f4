// Our own terminal in the foreground: standard input in raw mode while the
// supervisor runs (its attributes restored at exit), and its window size
// passed on to the client's pseudo-terminal.
#pragma once

namespace sup {

// In the foreground with a terminal on standard input: saves its
// attributes and window size (g.stdin_termios, g.stdin_winsize), puts it
// in raw mode, restores it at exit and sets g.stdin_raw.
void terminal_take_stdin();

void winch(int signo); // SIGWINCH: pass the terminal's new size on

} // namespace sup
