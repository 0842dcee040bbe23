// The game server's task codes and its listening options, shared by the server object and the
// parts it wires.
#pragma once

#include <cstdint>
#include <filesystem>

namespace corvane {

// Task codes of the game server's pool jobs.
inline constexpr uint32_t kTaskClientConnection = 0;
inline constexpr uint32_t kTaskUpdateWorker = 102;
inline constexpr uint32_t kTaskPoll = 103;
inline constexpr uint32_t kTaskUploadWorker = 104;
inline constexpr uint32_t kTaskWssMonitor = 105;
inline constexpr uint32_t kTaskStatusReport = 106;
inline constexpr uint32_t kTaskPlugMonitor = 107;

// Where the game server listens and what it loads; read from the program's own INI file,
// section [GameServer] (ClientPort, TrackerPort, ProxyPort), so that tests and a second
// copy of the program can run beside each other. The BT base port is the account's
// [Config] Port of ZizaViraze.ini.
struct GameServerOptions {
  int client_port = 3888;
  int tracker_port = 1337;
  int proxy_port = 808;
  // The engine library; empty: libLumoraBt.so in the program folder.
  std::filesystem::path engine_library;
  // False: StartServer posts no poll task, so no cloud cycle runs (tests that drive the
  // workers and the engines themselves).
  bool poll_task = true;
};
GameServerOptions LoadGameServerOptions();

}  // namespace corvane
