// The account database in memory: the supervisor's lookups of users and
// groups (getpwnam, getpwuid, getgrnam, getgrgid, linked with --wrap) answer
// from a small fixed table, without reading /etc/passwd and the name
// service's modules for every input, and alike on every machine.
//
//   user    uid    gid    home
//   root    0      0      /root
//   daemon  1      1      /usr/sbin
//   nobody  65534  65534  a directory that does not exist (homeless_dir)
//
// Groups: root (0), daemon (1), staff (50, whose member is nobody) and
// nogroup (65534).
#pragma once

namespace fuzz {

constexpr int homeless_uid = 65534;

// nobody's home: "/nonexistent", or, should that exist here, a name in /tmp
// that does not.  Options are parsed for him so that what --pidfiles makes
// below a home directory can never be made.
const char *homeless_dir();

} // namespace fuzz
