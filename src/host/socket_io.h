// The blocking socket routines the services share.
//
// Every routine that may wait does so in steps of at most 1 s and gives up once its service
// (when one is given) stops running, or once the service's idle time-out passes without data.
// Sends never raise SIGPIPE. Descriptors of any number work (poll, not select).
#pragma once

#include <cstddef>
#include <string>

#include "host/worker_pool.h"

namespace corvane {

class CServiceBasic;

inline constexpr int kWaitStepMs = 1000;

// Waits up to 1 s: 1 readable (or closed by the peer), 0 time-out, -1 error.
int WaitReadable(int socket);
// The same with a chosen time-out in milliseconds.
int WaitReadableFor(int socket, int timeout_ms);

// Reads one line ending in LF or CR into `buffer` of `size` bytes. The line is stored with one
// trailing CR or LF removed and "\r\n" appended, zero-terminated. A line that does not fit in
// size - 3 bytes is returned cut to that length without "\r\n"; the rest stays unread (a CR
// that would be the last byte kept stays unread too, so that its LF still ends the line).
// Returns 1 with a line; 0 at connection end, on error, when the service stops, when the idle
// time-out passes, or for a size of 2 or less.
int ReadLine(const CServiceBasic* service, int socket, char* buffer, size_t size);
// The same, giving up `timeout_ms` after the call began (in addition to the rules above).
int ReadLineWithin(const CServiceBasic* service, int socket, char* buffer, size_t size,
                   int timeout_ms);

// With MSG_WAITALL in `flags`: reads exactly `size` bytes. Otherwise: one receive of at most
// `size` bytes once the socket is readable. On return `size` is the count read (also a partial
// count when the connection ends during MSG_WAITALL), 0 when the connection ended before any
// byte, -1 on error. Returns 1 when the read completed, else 0.
int Receive(const CServiceBasic* service, int socket, char* buffer, int& size, int flags);

// One blocking send of every byte. Returns 1 only if all were accepted.
int SendAll(int socket, const void* data, size_t length);
// SendAll of a zero-terminated text without its terminator.
int SendText(int socket, const char* text);
inline int SendText(int socket, const std::string& text) {
  return SendAll(socket, text.data(), text.size());
}

// Copies bytes both ways between `a` and `b` until one side ends; the other side's remaining
// data is still forwarded, then both sending sides are shut down. Returns 0 when a side ended,
// 16 when the job or its service stopped, 10 when waiting failed.
int Relay(const WorkerJob& job, int a, int b);

// Reads one byte at a time up to and including LF, storing at most size - 1 bytes and a
// terminator. Returns the count stored, 0 when the connection ended before any byte, -1 on
// error or bad arguments.
int ReadLineBytewise(int socket, char* buffer, int size);

// TCP_NODELAY and keep-alive (first probe after 5 s, then every 5 s), as for every
// connection the framework accepts or opens directly.
void TuneConnectedSocket(int socket);
// The same options set once on a listening socket: Linux copies them into every connection
// accepted from it, which saves five system calls per connection.
void TuneListeningSocket(int socket);

// A TCP/IPv4 socket with close-on-exec, or -1.
int CreateTcpSocket();

}  // namespace corvane
