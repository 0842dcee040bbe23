// The manager window's log view fed by a real control server over loopback: 100 000 lines of
// 100 characters broadcast as log events, received by the control client, handed to the GUI
// thread and shown. Reports lines per second (until the last line is on screen) and the longest
// stall of the GUI thread, measured as the largest gap between ticks of a 1 ms timer beyond
// its period. The window's final text is checked against the same lines appended one by one.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTextBlock>
#include <QTextDocument>
#include <QTimer>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "gui/corvane_server_dlg.h"
#include "gui/log_view.h"
#include "host/control_commands.h"
#include "host/control_wire.h"
#include "host/service_control.h"
#include "host/service_control_client.h"
#include "host/settings.h"
#include "host/worker_pool.h"
#include "platform/ini_file.h"
#include "platform/program_folder.h"

namespace corvane {
namespace {

constexpr int kLines = 100000;
constexpr int kLineChars = 100;

class RunningLifecycle : public IServiceLifecycle {
 public:
  int StartServices() override { return 1; }
  int StopServices() override { return 1; }
  bool GameServerRunning() override { return true; }
};

// Counts the log events the client delivers, so that the sender can stay within what the
// service queues for one manager (a manager that falls further behind is dropped by design).
class CountingWindow : public CCorvaneServerDlg {
 public:
  using CCorvaneServerDlg::CCorvaneServerDlg;
  long OnControlEvent(uint32_t target, uint32_t message, uint32_t wparam, uint32_t lparam,
                      const std::string* text) override {
    if (message == kMsgLogLine) {
      delivered.fetch_add(1);
      if (text != nullptr && text->size() != kLineChars) odd.fetch_add(1);
    }
    return CCorvaneServerDlg::OnControlEvent(target, message, wparam, lparam, text);
  }
  std::atomic<int> delivered{0};
  std::atomic<int> odd{0};  // texts that are not one of the lines sent
};

// Lines in flight at most: 1 MB, well inside the service's per-manager queue.
constexpr int kInFlight = 10000;

std::string Line(int i) {
  std::string text = "12:00:00 line " + std::to_string(i) + " ";
  text.resize(kLineChars - 2, 'x');
  return text + "\r\n";
}

// What the view must hold after every line: the lines since the last one that would have
// reached the limit (no line here is longer than the view).
QString ExpectedText() {
  std::vector<std::string> shown;
  qsizetype length = 0;
  for (int i = 0; i < kLines; ++i) {
    const std::string line = Line(i);
    const qsizetype n = static_cast<qsizetype>(line.size());
    if (length + n >= kLogViewLimit) {
      shown.clear();
      length = 0;
    }
    shown.push_back(line.substr(0, line.size() - 2) + "\n");
    length += n;
  }
  std::string text;
  for (const std::string& l : shown) text += l;
  return QString::fromStdString(text);
}

void BM_LogViewOverControlChannel(benchmark::State& state) {
  char folder_template[] = "/tmp/corvane-gui-bench-XXXXXX";
  const std::filesystem::path folder = mkdtemp(folder_template);
  SetProgramFolderForTesting(folder);
  // An account name, so that the first paint does not open the options dialog.
  WritePrivateProfileString(kSectionAuth, kKeyUserName, "bench", ZizaVirazeIniPath());
  static int argc = 1;
  static char name[] = "bench";
  static char* argv[] = {name, nullptr};
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);

  CWorkerPool server_pool, client_pool;
  server_pool.StartPool();
  client_pool.StartPool();
  CControlCommands commands;
  RunningLifecycle lifecycle;
  RegisterLifecycleCommands(commands, lifecycle);
  CServiceControl control(server_pool, commands, &lifecycle);
  control.SetPorts({0});
  control.Start();
  CServiceControlClient client(client_pool);
  client.SetPorts({control.Port()});
  CAccountSettings settings;
  double lines_per_second = 0, stall_ms = 0;
  bool same_text = false;
  {
    CountingWindow window(ManagerParts{client, settings, nullptr, nullptr, nullptr});
    window.StartUp();
    window.show();
    QElapsedTimer wait;
    wait.start();
    while (!client.Connected() && wait.elapsed() < 10000) QCoreApplication::processEvents();

    const QString expected_text = ExpectedText();
    QCoreApplication::processEvents();

    for (auto _ : state) {
      QElapsedTimer tick_clock;
      qint64 last_tick = 0, longest_gap = 0;
      QTimer ticker;
      ticker.setTimerType(Qt::PreciseTimer);
      ticker.setInterval(1);
      QObject::connect(&ticker, &QTimer::timeout, [&] {
        const qint64 now = tick_clock.nsecsElapsed();
        longest_gap = std::max(longest_gap, now - last_tick);
        last_tick = now;
      });
      tick_clock.start();
      ticker.start();
      QElapsedTimer clock;
      clock.start();
      std::thread sender([&] {
        for (int i = 0; i < kLines; ++i) {
          while (i - window.delivered.load() >= kInFlight) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
          }
          control.Broadcast(kEventTargetAll, kMsgLogLine, 0, Line(i));
        }
      });
      // The last line shown (the document ends with an empty block after its line feed); a
      // cheap look, as the check runs on the GUI thread being measured.
      const QString last = QString::fromStdString(Line(kLines - 1)).remove(QLatin1Char('\r'));
      const QTextDocument* document = window.log_view()->document();
      while (document->lastBlock().previous().text() + QLatin1Char('\n') != last &&
             clock.elapsed() < 120000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      }
      const double seconds = clock.nsecsElapsed() / 1e9;
      sender.join();
      ticker.stop();
      lines_per_second = kLines / seconds;
      stall_ms = std::max<double>(0, longest_gap / 1e6 - 1);
      same_text = window.log_view()->toPlainText() == expected_text;
      if (!same_text && getenv("GUI_BENCH_DUMP") != nullptr) {
        std::ofstream(std::string(getenv("GUI_BENCH_DUMP")) + ".view")
            << window.log_view()->toPlainText().toStdString();
        std::ofstream(std::string(getenv("GUI_BENCH_DUMP")) + ".expected")
            << expected_text.toStdString();
      }
      if (!same_text) {
        fprintf(stderr, "delivered %d, odd %d; view %lld chars, expected %lld; log:\n%s\n",
                window.delivered.load(), window.odd.load(),
                static_cast<long long>(window.log_view()->length()),
                static_cast<long long>(expected_text.size()),
                window.log_view()->toPlainText().left(300).toStdString().c_str());
      }
    }
  }
  client.Stop();
  control.Stop();
  client_pool.StopPool();
  server_pool.StopPool();
  std::filesystem::remove_all(folder);
  state.counters["lines_per_s"] = lines_per_second;
  state.counters["longest_stall_ms"] = stall_ms;
  state.counters["same_text"] = same_text ? 1 : 0;
  if (!same_text) state.SkipWithError("the view does not hold the lines the rule keeps");
}
BENCHMARK(BM_LogViewOverControlChannel)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace corvane

BENCHMARK_MAIN();
