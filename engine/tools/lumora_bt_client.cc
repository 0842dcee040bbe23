// lumora-bt-client: a small BT client on libLumoraBt.so that plays a café PC. It downloads a
// game's torrent into a folder through a tracker or a direct peer, shows one progress line, and
// can go on seeding; it can also make a torrent of a folder and print a torrent's info-hash.
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lumora_bt.h"
#include "lumora_bt_library.h"

namespace {

// Set from the SIGINT/SIGTERM handler and polled by the download loop; it is atomic so the
// handler's store is seen by the loop.
std::atomic<bool> g_stop{false};
bool g_verbose = false;
// The package id given to Download; the engine's finish log line begins with it in brackets, which
// is what LogLine matches.
constexpr int kPackageId = 1;

// Payload bytes the engine received from peers for the torrent, from its "[id] finished, N bytes
// downloaded" log line (the engine's own transfer total); -1 until that line arrives.
std::mutex g_payload_mu;
std::condition_variable g_payload_cv;
long long g_payload = -1;  // guarded by g_payload_mu

void OnSignal(int) { g_stop = true; }

// The log callback handed to Open. Besides echoing lines with --verbose, it watches for the finish
// line: for "[1] finished, 1048576 bytes downloaded", atoll reads 1048576 and wakes
// PayloadReceived. Lines longer than the buffer are cut to 4095 characters.
void LogLine(const char* format, ...) {
  char text[4096];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  const std::string finished = "[" + std::to_string(kPackageId) + "] finished, ";
  if (std::strncmp(text, finished.c_str(), finished.size()) == 0) {
    std::lock_guard lock(g_payload_mu);
    g_payload = std::atoll(text + finished.size());
    g_payload_cv.notify_all();
  }
  if (g_verbose) std::fprintf(stderr, "[engine] %s\n", text);
}

// The payload received, waiting briefly for the engine's finish line (it is written on the
// engine's alert thread, while the status says finished a moment earlier); nullopt without it.
std::optional<long long> PayloadReceived() {
  std::unique_lock lock(g_payload_mu);
  // Waits at most three seconds; a line that has already arrived returns at once, because the
  // predicate is checked before waiting.
  g_payload_cv.wait_for(lock, std::chrono::seconds(3), [] { return g_payload >= 0; });
  if (g_payload < 0) return std::nullopt;
  return g_payload;
}

// The progress callback given to Open; it ignores every report and always returns 1.
int OnProgress(const BtTorrentStatus*, int32_t, int32_t) { return 1; }

void Usage() {
  std::fputs(
      "usage: lumora-bt-client --torrent FILE --folder DIR [options]\n"
      "       lumora-bt-client --make --folder DIR --torrent FILE [--match-only]\n"
      "       lumora-bt-client --hash-of FILE\n"
      "options:\n"
      "  --tracker URL      announce to this tracker (repeatable, at most 10)\n"
      "  --peer IP:PORT     connect to this peer directly (repeatable)\n"
      "  --port N           listen port (default: any free port)\n"
      "  --previous FILE    torrent of the version already in the folder (quick update)\n"
      "  --hash HEX         refuse the torrent unless its info-hash is HEX\n"
      "  --seed             keep seeding after the download until interrupted\n"
      "  --seed-only        seed the folder as it is, never download\n"
      "  --down-kb N        download limit in KB/s\n"
      "  --up-kb N          upload limit in KB/s\n"
      "  --timeout S        give up after S seconds (exit code 2)\n"
      "  --library PATH     absolute path of libLumoraBt.so (default: beside this program)\n"
      "  --verbose          show the engine's log\n",
      stderr);
}

std::string ProgramFolder() {
  char buffer[PATH_MAX];
  // readlink adds no NUL, so the returned length builds the string; on failure the current folder
  // "." is used. For example, "/opt/tool/lumora-bt-client" gives "/opt/tool".
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  if (n <= 0) return ".";
  std::string path(buffer, static_cast<std::size_t>(n));
  return path.substr(0, path.rfind('/'));
}

std::string Eta(const BtTorrentStatus& s) {
  // Without a download rate there is no estimate. Otherwise the remaining bytes are divided by the
  // rate: 50,000,000 bytes left at 10,000,000 B/s is 5 s, shown as 00:00:05. Hours are capped at
  // 99.
  if (s.download_rate <= 0) return "-";
  long long seconds = (s.total - s.done) / s.download_rate;
  if (seconds < 0) seconds = 0;
  char text[32];
  std::snprintf(text, sizeof(text), "%02lld:%02lld:%02lld", std::min(seconds / 3600, 99LL),
                seconds / 60 % 60, seconds % 60);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  std::string torrent, folder, previous, expected, library_path, hash_of;
  std::vector<std::string> trackers, peers;
  int port = 0, down_kb = -1, up_kb = -1, timeout = 0;
  bool seed = false, seed_only = false, make = false, match_only = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Consumes the argument after the option. A missing value ends the program with exit code 64,
    // the same code as an unknown option.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", arg.c_str());
        std::exit(64);
      }
      return argv[++i];
    };
    // Options are matched exactly. Numeric values go through atoi, so text that is not a number
    // counts as 0: for --port that means any free port, and for --timeout no timeout.
    if (arg == "--torrent")
      torrent = value();
    else if (arg == "--folder")
      folder = value();
    else if (arg == "--tracker")
      trackers.push_back(value());
    else if (arg == "--peer")
      peers.push_back(value());
    else if (arg == "--port")
      port = std::atoi(value().c_str());
    else if (arg == "--previous")
      previous = value();
    else if (arg == "--hash")
      expected = value();
    else if (arg == "--seed")
      seed = true;
    else if (arg == "--seed-only")
      seed_only = true;
    else if (arg == "--down-kb")
      down_kb = std::atoi(value().c_str());
    else if (arg == "--up-kb")
      up_kb = std::atoi(value().c_str());
    else if (arg == "--timeout")
      timeout = std::atoi(value().c_str());
    else if (arg == "--library")
      library_path = value();
    else if (arg == "--make")
      make = true;
    else if (arg == "--match-only")
      match_only = true;
    else if (arg == "--hash-of")
      hash_of = value();
    else if (arg == "--verbose")
      g_verbose = true;
    else {
      Usage();
      return 64;
    }
  }

  corvane::CLumoraBtLibrary bt;
  // Without --library, the engine is loaded from beside the program and a failure exits with code
  // 1 inside LoadLumoraBtOrExit. An explicit --library must be absolute, since Load refuses any
  // other path, and a failure returns 1 here.
  if (library_path.empty()) {
    corvane::LoadLumoraBtOrExit(bt, ProgramFolder(),
                                [](const std::string& message, const std::string& reason) {
                                  std::fprintf(stderr, "%s\n%s\n", message.c_str(), reason.c_str());
                                });
  } else if (!bt.Load(library_path)) {
    std::fprintf(stderr, corvane::kLumoraBtLoadFailed, library_path.c_str());
    std::fprintf(stderr, "\n%s\n", bt.error().c_str());
    return 1;
  }

  // --hash-of needs only the library, so it is handled before --torrent and --folder become
  // required.
  if (!hash_of.empty()) {
    char hash[LUMORA_BT_HASH_TEXT_BYTES];
    if (!bt.GetTorrentHash(hash_of.c_str(), hash)) {
      std::fprintf(stderr, "not a torrent: %s\n", hash_of.c_str());
      return 1;
    }
    std::printf("%s\n", hash);
    return 0;
  }
  if (torrent.empty() || folder.empty()) {
    Usage();
    return 64;
  }
  if (make) {
    // No block is passed, so the made torrent lists no trackers. The values 524288 and 262144 go
    // to the engine as the piece size and the smallest piece size.
    if (!bt.Make(nullptr, folder.c_str(), torrent.c_str(), nullptr, match_only ? 1 : 0, 524288,
                 262144)) {
      std::fprintf(stderr, "cannot make a torrent of %s\n", folder.c_str());
      return 1;
    }
    char hash[LUMORA_BT_HASH_TEXT_BYTES];
    bt.GetTorrentHash(torrent.c_str(), hash);
    std::printf("%s %s\n", hash, torrent.c_str());
    return 0;
  }

  // Handlers are installed only now, so an interrupt during argument parsing or making a torrent
  // still ends the program at once. From here on it only stops the loop, which then removes the
  // torrent and closes the engine.
  signal(SIGINT, OnSignal);
  signal(SIGTERM, OnSignal);
  BtInstanceBlock block{};
  // At most LUMORA_BT_TRACKER_COUNT trackers are copied and any extras are dropped; snprintf cuts
  // a URL that does not fit its slot.
  for (std::size_t i = 0; i < trackers.size() && i < LUMORA_BT_TRACKER_COUNT; ++i) {
    std::snprintf(block.trackers[i], sizeof(block.trackers[i]), "%s", trackers[i].c_str());
  }
  block.detail_log = g_verbose ? 1 : 0;
  BtSettings settings{};
  settings.max_download_speed_kb = down_kb;
  settings.max_upload_speed_kb = up_kb;
  std::string peer_text;
  // Each peer is followed by a ';', so two peers P1 and P2 give "P1;P2;". snprintf then cuts the
  // text to the size of direct_peers.
  for (const std::string& p : peers) peer_text += p + ";";
  std::snprintf(settings.direct_peers, sizeof(settings.direct_peers), "%s", peer_text.c_str());
  // The second port and the ignored argument are passed as 0.
  if (!bt.Open(&block, port, 0, 0, &settings, OnProgress, LogLine)) {
    std::fprintf(stderr, "cannot open the BT engine\n");
    return 1;
  }
  std::printf("listening on port %d\n", block.listen_port);
  std::fflush(stdout);

  const int handle = bt.Download(&block, expected.empty() ? nullptr : expected.c_str(),
                                 torrent.c_str(), previous.empty() ? nullptr : previous.c_str(),
                                 folder.c_str(), kPackageId, seed_only ? 1 : 0, nullptr, 0, 0, 0);
  // A refused torrent still needs Close, so that the engine opened above is deleted.
  if (handle < 0) {
    std::fprintf(stderr, "the engine refused %s\n", torrent.c_str());
    bt.Close(&block);
    return 1;
  }

  const bool tty = isatty(STDOUT_FILENO) != 0;
  const auto start = std::chrono::steady_clock::now();
  // Starting one second in the past makes the first status line print at once.
  auto last_line = start - std::chrono::seconds(1);
  std::chrono::steady_clock::time_point first_byte{};
  BtTorrentStatus status{};
  int64_t initial_done = -1;
  bool finished = false;
  int exit_code = 0;
  while (!g_stop) {
    if (!bt.GetTorrentStatus(&block, handle, &status)) {
      std::fprintf(stderr, "torrent lost\n");
      exit_code = 1;
      break;
    }
    // These are the bytes already present when the first status with a known size arrives; the
    // fallback transfer count subtracts them.
    if (initial_done < 0 && status.total > 0) initial_done = status.done;
    if (first_byte == std::chrono::steady_clock::time_point{} && status.done > initial_done &&
        initial_done >= 0) {
      first_byte = std::chrono::steady_clock::now();
    }
    const auto now = std::chrono::steady_clock::now();
    // A line is printed at most once a second, and also at the moment the torrent finishes, so the
    // final 100% is always shown.
    if (now - last_line >= std::chrono::seconds(1) || (status.finished && !finished)) {
      last_line = now;
      const double percent = status.total > 0 ? 100.0 * status.done / status.total : 0;
      // On a terminal, each line starts with a carriage return to overwrite the previous one and
      // ends with spaces to cover the leftovers of a longer line. Otherwise one line is written
      // per update.
      std::printf("%s%5.1f%%  down %.1f MB/s  up %.1f MB/s  peers %d/%d  ETA %s  %s%s",
                  tty ? "\r" : "", percent, status.download_rate / 1e6, status.upload_rate / 1e6,
                  status.peers_connected, status.peers_known, Eta(status).c_str(), status.tracker,
                  tty ? "   " : "\n");
      std::fflush(stdout);
    }
    if (status.finished && !finished) {
      finished = true;
      const double seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      // What came from peers, not what is present now: a quick update starts from a folder
      // whose unchanged pieces are present without any transfer, and its first status may be
      // read before those pieces are counted.
      const int64_t moved =
          seed_only ? 0
                    : PayloadReceived().value_or(status.done - std::max<int64_t>(initial_done, 0));
      std::printf("%sfinished: %lld bytes, %lld downloaded in %.2f s (%.1f MB/s)\n",
                  tty ? "\n" : "", static_cast<long long>(status.total),
                  static_cast<long long>(moved), seconds,
                  seconds > 0 ? moved / seconds / 1e6 : 0.0);
      std::fflush(stdout);
      // With --seed or --seed-only, the loop keeps running until a signal arrives.
      if (!seed && !seed_only) break;
    }
    // The timeout applies only before finishing, so a seeding client is never cut off by it.
    if (timeout > 0 && now - start >= std::chrono::seconds(timeout) && !finished) {
      std::fprintf(stderr, "\ntimed out after %d s\n", timeout);
      exit_code = 2;
      break;
    }
    // Status is polled every 100 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // The torrent is removed with the save-resume flag before the engine is closed.
  bt.Remove(&block, handle, LUMORA_BT_REMOVE_SAVE_RESUME);
  bt.Close(&block);
  // A loop stopped by a signal before finishing exits with 1, except in seed-only mode, where it
  // exits with 0. A lost torrent keeps its 1 and a timeout keeps its 2.
  if (!finished && exit_code == 0) exit_code = seed_only ? 0 : 1;
  return exit_code;
}
