// The game server end to end: the cloud stand-in as a child process, the program installed as a
// service from a copy in a temporary folder and pointed at the stand-in, café PCs played by
// lumora-bt-client processes. Everything talks over loopback only.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/control_wire.h"
#include "host/service_control_client.h"
#include "host/worker_pool.h"
#include "integration/game_server_harness.h"
#include "integration/program_copy_fixture.h"
#include "platform/process.h"
#include "platform/program_folder.h"
#include "support/temp_dir.h"

namespace corvane::testing {

// The program copy installed as a service against a running stand-in.
class GameServerProcessTest : public ProgramCopyTest {
 protected:
  static constexpr char kAccount[] = "cafe1";
  static constexpr char kPassword[] = "secret";

  void SetUp() override {
    ProgramCopyTest::SetUp();
    if (HasFatalFailure()) return;
    // This process writes the account as the program does (the password protected with the
    // copy's machine key) and speaks to the service as a manager would.
    SetProgramFolderForTesting(dir_.path());
    pool_.StartPool();
  }

  void TearDown() override {
    if (control_) control_->Stop();
    pool_.StopPool();
    if (installed_) RunProgram("-uninstall");
    KillRunningCopies();
    standin_.Stop();
  }

  // Starts the stand-in with its data in the test folder.
  void StartStandin(std::vector<std::string> extra = {}) {
    std::string error;
    ASSERT_TRUE(standin_.Start(standin_data_.path(), std::move(extra), &error)) << error;
  }

  // Points the copy at the stand-in: cloud addressing, drive maps, the account and a tracker
  // port of its own; the café's configuration names that tracker and short intervals.
  // With the default interval, cycles after the first come only when a test asks (refresh).
  void PointCopyAtStandin(int query_interval_secs = 3600) {
    tracker_port_ = FreeLoopbackPortBlock(1);
    ASSERT_GT(tracker_port_, 0);
    ASSERT_TRUE(PointProgramAtStandin(dir_.path(), standin_, games_, saves_, tracker_port_));
    Configure({{"tracker_url", TrackerUrl()},
               {"use_internal_tracker", "1"},
               {"interval_query_gamelist_secs", std::to_string(query_interval_secs)},
               {"interval_query_gamelist_secs_min", "0"}});
  }

  // Changes children of the café's `configure` in the stand-in's game list.
  void Configure(const std::map<std::string, std::string>& values) {
    Json::Value body;
    for (const auto& [k, v] : values) body["values"][k] = v;
    const Json::Value answer = standin_.Api("/standin/configure", standin::JsonText(body));
    for (const auto& [k, v] : values) ASSERT_EQ(answer[k].asString(), v) << k;
  }

  std::string TrackerUrl() const {
    return "http://127.0.0.1:" + std::to_string(tracker_port_) + "/announce";
  }

  void Install() {
    ASSERT_EQ(RunProgram("-install"), 0) << output_;
    installed_ = true;
  }

  int ServicePid() { return ReadPid("CorvaneServer.pid"); }
  // The built-in supervisor that started the service and starts it again after a crash.
  int SupervisorPid() { return ReadPid("CorvaneServer.supervisor.pid"); }
  // The machine loses power: the supervisor goes first, so that nothing starts the service
  // again, then the service. Both end up reaped here (the service, orphaned, is ours as the
  // subreaper's).
  void PowerOff() {
    const int supervisor = SupervisorPid();
    const int pid = ServicePid();
    ASSERT_GT(supervisor, 0);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(kill(supervisor, SIGKILL), 0);
    ASSERT_EQ(waitpid(supervisor, nullptr, 0), supervisor);
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    ASSERT_EQ(waitpid(pid, nullptr, 0), pid);
  }
  int ReadPid(const char* file) {
    std::ifstream in(dir_ / "Data" / file);
    int pid = -1;
    in >> pid;
    return pid;
  }

  // Occurrences of `text` in the copy's log so far.
  size_t Count(const std::string& text) {
    const std::string log = Log();
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }

  // Waits until the log holds `text` at least `times` times.
  bool WaitForLog(const std::string& text, size_t times = 1,
                  std::chrono::seconds deadline = std::chrono::seconds(120)) {
    return WaitFor([&] { return Count(text) >= times; }, deadline);
  }

  // The control channel to the service (connected on first use; null while unreachable).
  CServiceControlClient* Control() {
    if (!control_) {
      control_ = std::make_unique<CServiceControlClient>(pool_);
      control_->Start(nullptr);
    }
    if (!WaitFor([&] { return control_->Connected(); }, std::chrono::seconds(30))) return nullptr;
    return control_.get();
  }

  // A command that answers a text (kind -3: text in and out).
  std::string CommandText(uint32_t command, const std::string& text_in = "") {
    CServiceControlClient* control = Control();
    if (control == nullptr) return "<unreachable>";
    std::string out;
    control->RequestText(kKindTextInOut, command, 1024, text_in, &out);
    return out;
  }

  // The folder a game of the default class layout lands in on drive E.
  std::filesystem::path GameFolder(const Json::Value& game) const {
    return games_ / game["class"].asString() / game["name"].asString();
  }

  // Files of the stand-in's content of `game` that differ from (or are missing in) the café's
  // folder (or `folder`); empty when every file is equal byte for byte.
  std::vector<std::string> DifferentFiles(const Json::Value& game,
                                          std::optional<std::filesystem::path> folder = {}) const {
    std::vector<std::string> different;
    const std::filesystem::path content = game["content"].asString();
    const std::filesystem::path target = folder ? *folder : GameFolder(game);
    const auto files = GameFiles(content);
    for (const auto& rel : files) {
      // The client menu's script is the café's own: the menu builder writes it after the
      // menu's download.
      if (game["name"].asString() == "Lumora" && rel == "html/js/ovela.js") continue;
      if (ReadFile(target / rel) != ReadFile(content / rel)) different.push_back(rel.string());
    }
    if (files.empty()) different.push_back("<empty content>");
    return different;
  }

  // Runs lumora-bt-client to its end (bounded by --timeout); output kept in `output`.
  int RunBtClient(std::vector<std::string> args, std::string* output) {
    args.insert(args.begin(), (BinFolder() / "lumora-bt-client").string());
    SpawnOptions options;
    options.wait = true;
    options.output = output;
    const SpawnResult r = SpawnArgv(args, options);
    EXPECT_TRUE(r.started);
    return r.exit_code;
  }

  // Bytes the engine reported for finished downloads of `id` in the log after byte offset
  // `from` ("[id] finished, N bytes downloaded"): the largest figure (a torrent that starts as a
  // seed may report 0); -1 when there is none yet.
  int64_t FinishedBytes(int id, size_t from = 0) {
    const std::string log = Log();
    const std::string key = "[" + std::to_string(id) + "] finished, ";
    int64_t most = -1;
    for (size_t at = log.find(key, from); at != std::string::npos; at = log.find(key, at + 1)) {
      most = std::max<int64_t>(most, std::strtoll(log.c_str() + at + key.size(), nullptr, 10));
    }
    return most;
  }

  TempDir standin_data_;
  StandinChild standin_;
  std::filesystem::path games_ = dir_ / "games";
  std::filesystem::path saves_ = dir_ / "saves";
  CopyDatabases databases_{dir_ / "Data"};
  int tracker_port_ = 0;
  bool installed_ = false;
  CWorkerPool pool_;
  std::unique_ptr<CServiceControlClient> control_;
};

}  // namespace corvane::testing
