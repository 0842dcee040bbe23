// CWssChannel: the game server's command channel to the cloud. It owns the WebSocket client,
// runs the monitor task that keeps the connection up (task 105), hands every command to the
// dispatcher with the game commands of this layer, and is the server's ICloudChannel.
//
// Monitor, per connection: wait for the first game list; connect to wss://<node>/wss with the
// café's identity; when the connection ends, wait a random 0 .. connect interval - 1 seconds,
// ask the bootstrap hosts for the café's node again, and reconnect. A login refused with
// "wss server changed" ends the monitor; the next configuration cycle starts a new one with
// the freshly fetched identity. The settings come from the client menu's script (the
// "Lumora" package's html\js\ovela.js).
//
// Wiring (the application object): construct after the server, then
//   server.SetCloudChannel(&channel);
//   server.SetTaskBody(kTaskWssMonitor, [&](WorkerJob& job) { channel.RunMonitor(job); });
// The server and the handlers must outlive the channel.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "cloud/remote_commands.h"
#include "cloud/wss_client.h"
#include "distribution/game_server.h"
#include "distribution/remote_game_commands.h"

namespace corvane {

inline constexpr char kWssServerChanged[] = "wss server changed";

class CWssChannel : public ICloudChannel, public IWssClientHandler {
 public:
  explicit CWssChannel(CServiceZizaViraze& server);
  ~CWssChannel() override;
  CWssChannel(const CWssChannel&) = delete;
  CWssChannel& operator=(const CWssChannel&) = delete;

  // Collaborators; each may stay null. Set before the server starts.
  void SetHostCommands(IHostCommandHandler* host) { host_ = host; }
  void SetChangedGameReport(IChangedGameReport* report) { games_.SetChangedGameReport(report); }
  // Seams for tests: the time synchronisation and the server-code lookup run by the monitor.
  void SetTimeSync(std::function<int()> sync) { time_sync_ = std::move(sync); }
  void SetServerCodeLookup(std::function<std::string()> lookup) { lookup_ = std::move(lookup); }

  // The body of task 105.
  void RunMonitor(WorkerJob& job);

  // ICloudChannel
  void SendClientQuit(const std::string& pc_name) override;
  void NotifyGameListChanged() override;
  void StopChannel() override;
  int SendUploadSucceeded(int local_id, int cloud_id) override;

  // IWssClientHandler
  void OnLoginSucceed() override;
  void OnLoginFailed(const std::string& message) override;
  void OnMessage(const Json::Value& message) override;
  void OnDisconnected() override;

  CWssClient& client() { return client_; }

 private:
  // Waits up to `seconds` in slices of at most 1 s; false once the monitor must end.
  bool Pause(int seconds, WorkerJob& job);
  bool KeepRunning(WorkerJob& job) const;

  CServiceZizaViraze& server_;
  CWssClient client_;
  CRemoteGameCommands games_;
  IHostCommandHandler* host_ = nullptr;
  std::function<int()> time_sync_;
  std::function<std::string()> lookup_;

  std::mutex mu_;
  std::condition_variable wake_;  // with mu_: StopChannel
  std::atomic<bool> stopping_{false};
};

}  // namespace corvane
