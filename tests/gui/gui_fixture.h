// What the manager's window tests share: one QApplication for the test program, waiting on a
// condition while Qt's events run, a desktop shell that records instead of opening, and a
// control server on loopback with the game server's start and stop behind it.
#pragma once

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QString>
#include <QUrl>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gui/dlg_basic.h"
#include "host/control_commands.h"
#include "host/service_control.h"
#include "host/service_control_client.h"
#include "host/worker_pool.h"
#include "platform/program_folder.h"
#include "support/temp_dir.h"

namespace corvane::testing {

inline QApplication& App() {
  static int argc = 1;
  static char name[] = "gui_test";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    auto* a = new QApplication(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    return a;
  }();
  return *app;
}

// Runs Qt's events until `condition` holds or `timeout` passes; returns its last value.
inline bool WaitGui(const std::function<bool()>& condition,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  QElapsedTimer clock;
  clock.start();
  while (!condition()) {
    if (clock.elapsed() > timeout.count()) return condition();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

// Records what the window asked of the desktop; message boxes answer from a queue (OK when
// it is empty).
class RecordingShell : public IDesktopShell {
 public:
  RecordingShell() { SetDesktopShell(this); }
  ~RecordingShell() override { SetDesktopShell(nullptr); }
  void OpenUrl(const QUrl& url) override { urls.push_back(url.toString()); }
  void OpenPath(const QString& path) override { paths.push_back(path); }
  int MessageBox(QWidget*, const QString& text, const QString& caption, unsigned type) override {
    boxes.push_back({text, caption, type});
    if (answers.empty()) return kIdOk;
    int a = answers.front();
    answers.pop_front();
    return a;
  }
  struct Box {
    QString text, caption;
    unsigned type;
  };
  std::vector<QString> urls, paths;
  std::vector<Box> boxes;
  std::deque<int> answers;
};

class FakeLifecycle : public IServiceLifecycle {
 public:
  int StartServices() override {
    running = true;
    return 1;
  }
  int StopServices() override {
    running = false;
    return 1;
  }
  bool GameServerRunning() override { return running.load(); }
  std::atomic<bool> running{false};
};

// A control server in this process on a free loopback port: 17, 32770 and 32771 on the fake
// lifecycle, every other command recorded in order.
class ControlServer {
 public:
  ControlServer() {
    pool_.StartPool();
    RegisterLifecycleCommands(registry_, lifecycle);
    for (uint32_t command :
         {kCmdRefresh, kCmdReloadSettings, kCmdReportAllLocalData, kCmdGameListChanged}) {
      registry_.Register(command, [this, command](const ControlRequest&, std::string*) -> long {
        std::lock_guard<std::mutex> lock(mu_);
        received_.push_back(command);
        return 1;
      });
    }
    registry_.Register(kCmdUpgradeUrl, [this](const ControlRequest&, std::string* text) -> long {
      std::lock_guard<std::mutex> lock(mu_);
      *text = upgrade_url_;
      return 1;
    });
    registry_.Register(kCmdTransferSummary, [](const ControlRequest&, std::string* text) -> long {
      *text = "D:1.5MB/U:0.5MB Peers 2/3";
      return 1;
    });
    control = std::make_unique<CServiceControl>(pool_, registry_, &lifecycle);
    control->SetPorts({0});
    control->Start();
  }
  ~ControlServer() {
    control->Stop();
    control.reset();
    pool_.StopPool();
  }
  int Port() const { return control->Port(); }
  std::vector<uint32_t> Received() {
    std::lock_guard<std::mutex> lock(mu_);
    return received_;
  }
  void SetUpgradeUrl(const std::string& url) {
    std::lock_guard<std::mutex> lock(mu_);
    upgrade_url_ = url;
  }
  CWorkerPool& pool() { return pool_; }

  FakeLifecycle lifecycle;
  std::unique_ptr<CServiceControl> control;

 private:
  CWorkerPool pool_;
  CControlCommands registry_;
  std::mutex mu_;
  std::vector<uint32_t> received_;  // guarded by mu_
  std::string upgrade_url_;         // guarded by mu_
};

}  // namespace corvane::testing
