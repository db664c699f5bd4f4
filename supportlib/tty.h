// Pseudo-terminals: the user side stays with the parent, the process side
// becomes a child's controlling terminal and standard descriptors.
#pragma once

#include <cstddef>
#include <sys/ioctl.h>
#include <sys/types.h>
#include <termios.h>

namespace sup {

// Name buffers for the process side hold at least this many bytes.
constexpr size_t tty_name_min = 64;

// Allocates a pair with echo off, then applies attributes and window size
// (each may be null) to the process side.
int tty_open_pair(int *user_fd, int *process_fd, char *name, size_t size,
		  const struct termios *attributes, const struct winsize *size_of_window);
// Hands the process side's device back to root, readable and writable by
// root alone.
int tty_release_device(const char *name);
// In the child: a new session whose controlling terminal is the process side.
int tty_take_control(const int *process_fd, const char *name);
// tty_open_pair, then fork: the parent gets the child's pid, the child 0
// with the process side on its descriptors 0, 1 and 2.
pid_t tty_fork_child(int *user_fd, char *name, size_t size,
		     const struct termios *attributes,
		     const struct winsize *size_of_window);

} // namespace sup
