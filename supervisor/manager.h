// The service manager that started the supervisor, when the supervisor's
// environment names its socket (NOTIFY_SOCKET): the supervisor then stays
// its direct child and tells it when it is ready, restarting its client
// (reloading) and stopping, with a status line for a person to read.
#pragma once

namespace sup {

// At start-up, before anything reads the environment: takes NOTIFY_SOCKET
// out of it (no client ever sees the manager's socket) and opens a socket
// to send there.  A text that names no socket is reported and ignored.
void manager_connect();
// Whether a manager listens.
[[nodiscard]] bool manager_present();
// The descriptor that settling in place must keep open; -1 without one.
[[nodiscard]] int manager_descriptor();
// A client started (ready is whether it is ready to serve: it reported so,
// or nobody waits for it to).
void manager_client_started(bool ready);
// The client reported ready.
void manager_client_ready();
// A restart was asked for: the new client is awaited, or without respawning
// the supervisor stops.
void manager_restarting();
// The supervisor stops: told to, or its client ended for good.  Once.
void manager_stopping();

} // namespace sup
