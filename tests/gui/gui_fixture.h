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
  void OpenUrl(const QUrl& url) override { urls.push_back(QString::fromUtf8(url.toEncoded())); }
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

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "support/loopback_listener.h"

namespace corvane::testing {

// A plain HTTP server on 127.0.0.1 that records each request's target and body and answers
// with the next queued JSON body ({"result":1} when none is queued).
class JsonServer {
 public:
  JsonServer() {
    const LoopbackListener listener = ListenOnLoopback(8);
    fd_ = listener.fd;
    port_ = listener.port;
    thread_ = std::thread([this] { Serve(); });
  }
  ~JsonServer() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  void Answer(const std::string& body) {
    std::lock_guard<std::mutex> lock(mu_);
    answers_.push_back(body);
  }
  struct Request {
    std::string target, body;
  };
  std::vector<Request> Requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string data;
      char buf[4096];
      size_t need = std::string::npos;
      while (true) {
        pollfd q{c, POLLIN, 0};
        if (poll(&q, 1, 5000) <= 0) break;
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        data.append(buf, static_cast<size_t>(n));
        size_t head = data.find("\r\n\r\n");
        if (head == std::string::npos) continue;
        if (need == std::string::npos) {
          size_t cl = data.find("Content-Length:");
          if (cl == std::string::npos) cl = data.find("content-length:");
          need = head + 4 + (cl == std::string::npos ? 0 : std::stoul(data.substr(cl + 15)));
        }
        if (data.size() >= need) break;
      }
      Request r;
      size_t sp = data.find(' ');
      r.target = data.substr(sp + 1, data.find(' ', sp + 1) - sp - 1);
      size_t head = data.find("\r\n\r\n");
      if (head != std::string::npos) r.body = data.substr(head + 4);
      std::string answer = "{\"result\":1}";
      {
        std::lock_guard<std::mutex> lock(mu_);
        requests_.push_back(r);
        if (!answers_.empty()) {
          answer = answers_.front();
          answers_.pop_front();
        }
      }
      std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                          std::to_string(answer.size()) + "\r\nConnection: close\r\n\r\n" + answer;
      ssize_t w = write(c, reply.data(), reply.size());
      (void)w;
      close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::deque<std::string> answers_;  // guarded by mu_
  std::vector<Request> requests_;    // guarded by mu_
};

}  // namespace corvane::testing
