// The running manager window's mailbox, for other instances of the program.
//
// The manager window listens on an abstract Unix socket named "<application name>.manager"
// (in the abstract namespace: no file, gone when the process ends). Another instance finds
// the running manager by connecting to it and delivers a window message, the way the Windows
// build found the window by its class name and sent it a message:
//
//   2023                  remove the tray icon and quit ("-uninstall")
//   WM_CREATE (1), 0, -1  serve the "-autoupdatetoidc" request
//   0x8001, 0, 0          answer the identifier of the last item of the menu bar (-1: a popup,
//                         which has none)
//   0x8002, 6002, 0       append the top-level item "New version available!" (translated)
//                         with that identifier; answer 1
//
// Wire: one SOCK_SEQPACKET request per connection, host byte order (both ends are this host):
//
//   request  | message u32 | reserved u32 | wparam u64 | lparam i64 |   24 bytes
//   reply    | result i64 |                                              8 bytes
//
// The listener serves only peers of its own user or root (SO_PEERCRED); others are closed
// without a reply.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace corvane {

inline constexpr uint32_t kMsgWmCreate = 0x0001;
inline constexpr uint32_t kMsgManagerQuit = 2023;
inline constexpr uint32_t kMsgLastMenuItemId = 0x8001;
inline constexpr uint32_t kMsgAppendUpdateMenuItem = 0x8002;
// The menu command that starts the interactive update check.
inline constexpr uint32_t kMenuIdCheckForUpdates = 6002;
// The English text of the top-level item that 0x8002 appends.
inline constexpr char kUpdateMenuItemText[] = "New version available!";
// What 0x8001 answers for a popup menu at the end of the menu bar.
inline constexpr int64_t kMenuIdPopup = -1;

struct ManagerMessage {
  uint32_t message = 0;
  uint64_t wparam = 0;
  int64_t lparam = 0;
};

// "<application name>.manager".
std::string ManagerEndpointName();

// True when a peer of `peer_uid` may send to a listener running as `own_uid`.
bool ManagerPeerAllowed(uid_t peer_uid, uid_t own_uid);

// True when a manager window listens (the window can be found).
bool ManagerWindowRunning(const std::string& endpoint = ManagerEndpointName());

// Delivers `msg` and waits for the handler's result (SendMessage); nullopt when no manager
// listens, the peer refused us or no reply came within `timeout`.
std::optional<int64_t> SendManagerMessage(
    const ManagerMessage& msg, std::chrono::milliseconds timeout = std::chrono::seconds(5),
    const std::string& endpoint = ManagerEndpointName());

// The manager's side. The handler runs on the listener's own thread, one message at a time;
// the GUI passes the message on to its event loop.
class CManagerIpcListener {
 public:
  using Handler = std::function<int64_t(const ManagerMessage&)>;
  explicit CManagerIpcListener(Handler handler);
  ~CManagerIpcListener();
  CManagerIpcListener(const CManagerIpcListener&) = delete;
  CManagerIpcListener& operator=(const CManagerIpcListener&) = delete;

  // Listens on `endpoint`. False when another manager already listens there or the socket
  // cannot be made.
  bool Start(const std::string& endpoint = ManagerEndpointName());
  void Stop();
  // Connections closed because the peer was another user.
  uint64_t refused_count() const { return refused_.load(); }

 private:
  void Serve();

  Handler handler_;
  int listen_fd_ = -1;
  int wake_fd_ = -1;
  std::thread thread_;
  std::atomic<uint64_t> refused_{0};
};

}  // namespace corvane
