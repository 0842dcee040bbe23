// Log lines per second from 8 threads: WriteLog beside a bare write(2) of the same formatted line
// to an O_APPEND file. Both sides format "HH:MM:SS <message>\r\n" per line and append it with one
// write; at the end of each run the lines in the file are counted against the lines written.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/log.h"
#include "platform/program_folder.h"

namespace corvane {
namespace {

constexpr int kThreads = 8;

std::filesystem::path g_folder;  // this run's program folder
std::filesystem::path g_bare_file;
int g_bare_fd = -1;
std::atomic<int64_t> g_lines{0};  // lines the threads wrote in this run

void MakeFolder(const benchmark::State&) {
  char pattern[] = "/tmp/corvane_log_bench_XXXXXX";
  if (!mkdtemp(pattern)) std::abort();
  g_folder = pattern;
  g_lines.store(0);
  SetProgramFolderForTesting(g_folder);
}

// Counts the lines in `files` and aborts the program when a line is missing, extra or lacks its
// CR LF: the two sides must have done the same work. Removes the run's folder.
void CheckLinesAndRemove(const std::vector<std::filesystem::path>& files) {
  int64_t lines = 0;
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
      if (!line.ends_with('\r')) {
        fprintf(stderr, "%s: a line without CR LF: %s\n", file.c_str(), line.c_str());
        std::abort();
      }
      ++lines;
    }
  }
  if (lines != g_lines.load()) {
    fprintf(stderr, "the files hold %lld lines, %lld were written\n", static_cast<long long>(lines),
            static_cast<long long>(g_lines.load()));
    std::abort();
  }
  std::error_code ec;
  std::filesystem::remove_all(g_folder, ec);
}

// Every daily file of the run (a run that crosses midnight has two).
void CheckLogFolder(const benchmark::State&) {
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(g_folder / "Log")) {
    if (e.path().filename().string().starts_with("Log-")) files.push_back(e.path());
  }
  CheckLinesAndRemove(files);
}

void OpenBareFile(const benchmark::State& state) {
  MakeFolder(state);
  g_bare_file = g_folder / "bare.txt";
  g_bare_fd = ::open(g_bare_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0664);
  if (g_bare_fd < 0) std::abort();
}

void CheckBareFile(const benchmark::State&) {
  ::close(g_bare_fd);
  g_bare_fd = -1;
  CheckLinesAndRemove({g_bare_file});
}

void BM_WriteLog(benchmark::State& state) {
  const int thread = state.thread_index();
  int i = 0;
  for (auto _ : state) {
    ++i;
    WriteLog(0, "worker %d served connection %d from 192.168.1.%d, %d bytes", thread, i, i % 250,
             i * 7);
  }
  g_lines.fetch_add(state.iterations());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteLog)
    ->Threads(kThreads)
    ->UseRealTime()
    ->Setup(MakeFolder)
    ->Teardown(CheckLogFolder);

// The same line built the same way (time text once per second, message by printf), appended
// with one write(2) and no lock of ours.
void BM_BareWrite(benchmark::State& state) {
  const int thread = state.thread_index();
  time_t shown = 0;
  char clock[16] = "";
  char message[256];
  int i = 0;
  for (auto _ : state) {
    ++i;
    const time_t now = time(nullptr);
    if (now != shown) {
      tm local{};
      localtime_r(&now, &local);
      strftime(clock, sizeof clock, "%H:%M:%S", &local);
      shown = now;
    }
    int n = snprintf(message, sizeof message,
                     "worker %d served connection %d from 192.168.1.%d, %d bytes", thread, i,
                     i % 250, i * 7);
    std::string line;
    line.reserve(static_cast<size_t>(n) + 16);
    line.append(clock).append(" ").append(message, static_cast<size_t>(n)).append("\r\n");
    if (::write(g_bare_fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      state.SkipWithError("short write");
      break;
    }
  }
  g_lines.fetch_add(state.iterations());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareWrite)
    ->Threads(kThreads)
    ->UseRealTime()
    ->Setup(OpenBareFile)
    ->Teardown(CheckBareFile);

}  // namespace
}  // namespace corvane

BENCHMARK_MAIN();
