// Shared pieces of the engine tests: the library loaded the way the server loads it (dlopen by
// absolute path), engine instances on loopback, a recorder for the callbacks and small games.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "lumora_bt.h"
#include "lumora_bt_library.h"
#include "support/temp_dir.h"

namespace corvane::engine_test {

// Directory of the built binaries, read from CORVANE_BIN_DIR. When the variable is unset this is
// empty, and the library path then starts with a lone slash.
inline std::string BinDir() {
  const char* dir = std::getenv("CORVANE_BIN_DIR");
  return dir != nullptr ? dir : "";
}

// The one process-wide library, loaded on the first call; the static initializer runs only once. A
// failed load records a test failure but still returns the object, so each test that uses it fails
// on its own. It is never deleted, so it stays loaded until the process ends.
inline CLumoraBtLibrary& Bt() {
  static CLumoraBtLibrary* library = [] {
    auto* lib = new CLumoraBtLibrary();
    const std::string path = BinDir() + "/" + LUMORA_BT_LIBRARY_FILE;
    if (!lib->Load(path)) {
      ADD_FAILURE() << "cannot load " << path << ": " << lib->error();
    }
    return lib;
  }();
  return *library;
}

// Everything the engines reported, by package id. The callbacks are plain C functions, so the
// recorder is one process-wide object; each test uses its own package ids.
struct Event {
  // A copy of the status as it was when the callback ran, so later changes in the engine do not
  // alter recorded events.
  BtTorrentStatus status;
  // The event code passed with the report, compared against values such as LUMORA_BT_EVENT_CHANGED
  // and LUMORA_BT_EVENT_CHECKING.
  int event;
};

class Recorder {
 public:
  static Recorder& Get() {
    static Recorder recorder;
    return recorder;
  }
  // Appends the report under the lock and copies the hook out. It runs the hook only after the
  // lock is released, so a hook may call back into the recorder without deadlocking on mu_. Ids
  // marked by AnswerZeroFor get 0 back and their hook is skipped; every other id gets 1.
  static int OnProgress(const BtTorrentStatus* status, int32_t package_id, int32_t event) {
    Recorder& r = Get();
    std::function<void(int)> hook;
    {
      std::lock_guard lock(r.mu_);
      r.events_[package_id].push_back({*status, event});
      if (r.hooks_.count(package_id)) hook = r.hooks_[package_id];
      if (r.stop_ids_.count(package_id)) return 0;
    }
    if (hook) hook(event);
    return 1;
  }
  // vsnprintf cuts lines longer than the 4096-byte buffer and still ends them with a NUL. Lines
  // are kept for the whole process, so LogWith sees the lines of every instance and every earlier
  // test.
  static void OnLog(const char* format, ...) {
    char text[4096];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    if (std::getenv("ENGINE_TEST_LOG") != nullptr) std::fprintf(stderr, "[engine] %s\n", text);
    std::lock_guard lock(Get().mu_);
    Get().log_.push_back(text);
  }

  // Returns a copy, so callers iterate without holding the lock. operator[] creates an empty entry
  // for an id never seen.
  std::vector<Event> Events(int package_id) {
    std::lock_guard lock(mu_);
    return events_[package_id];
  }
  // Reports with the finished flag and the state-change event.
  int FinishedChanges(int package_id) {
    int n = 0;
    for (const Event& e : Events(package_id)) {
      // Counts only reports that are both a change event and carry the finished flag. For example,
      // two CHANGED reports with finished set plus one other report with finished set give 2.
      n += e.event == LUMORA_BT_EVENT_CHANGED && e.status.finished ? 1 : 0;
    }
    return n;
  }
  bool Finished(int package_id) { return FinishedChanges(package_id) > 0; }
  // From now on OnProgress answers 0 for this id; nothing removes the id again.
  void AnswerZeroFor(int package_id) {
    std::lock_guard lock(mu_);
    stop_ids_.insert(package_id);
  }
  // Replaces any earlier hook for the id. The hook gets the event code and runs on whichever
  // thread calls OnProgress.
  void SetHook(int package_id, std::function<void(int)> hook) {
    std::lock_guard lock(mu_);
    hooks_[package_id] = std::move(hook);
  }
  // Log lines containing `part`.
  std::vector<std::string> LogWith(const std::string& part) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& line : log_) {
      if (line.find(part) != std::string::npos) out.push_back(line);
    }
    return out;
  }

 private:
  // Guards all four containers below; both static callbacks and the query methods take it.
  std::mutex mu_;
  std::map<int, std::vector<Event>> events_;
  std::map<int, std::function<void(int)>> hooks_;
  std::set<int> stop_ids_;
  std::vector<std::string> log_;
};

// A port free at the moment of asking, so that the session listens on the same port on every
// interface (with port 0 libtorrent picks one per interface).
inline int FreePort() {
  // The socket is bound to loopback with port 0 so that the kernel picks a port, which getsockname
  // then reads back. The socket is closed before returning, which leaves the port unbound for Open
  // to take.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// One opened engine instance.
class Instance {
 public:
  // Each tracker URL goes into its own slot of block_.trackers, cut to the slot size by snprintf;
  // the peers text fills direct_peers the same way. The same port is passed to Open twice. Because
  // Open is only checked with EXPECT, a failed open still yields an object, with open left at 0.
  explicit Instance(const std::vector<std::string>& trackers = {}, const std::string& peers = "",
                    const BtSettings& settings = DefaultSettings()) {
    for (std::size_t i = 0; i < trackers.size(); ++i) {
      std::snprintf(block_.trackers[i], sizeof(block_.trackers[i]), "%s", trackers[i].c_str());
    }
    // Tests may overwrite this after construction, as the announce test does with an atomic store.
    block_.detail_log = std::getenv("ENGINE_TEST_LOG") != nullptr ? 1 : 0;
    settings_ = settings;
    std::snprintf(settings_.direct_peers, sizeof(settings_.direct_peers), "%s", peers.c_str());
    const int port = FreePort();
    EXPECT_EQ(
        1, Bt().Open(&block_, port, port, 0, &settings_, &Recorder::OnProgress, &Recorder::OnLog));
    EXPECT_NE(0, block_.open);
  }
  ~Instance() {
    // Close runs only if Open set the flag; Close clears the flag again.
    if (block_.open) Bt().Close(&block_);
  }
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  static BtSettings DefaultSettings() {
    // Value-initialized, so every field not set below, direct_peers included, starts as zero.
    BtSettings s{};
    s.max_download_speed_kb = -1;
    s.max_upload_speed_kb = -1;
    s.max_upload_connections = 20;
    s.max_download_connections = 200;
    s.max_uploading_torrents = 20;
    s.max_downloading_torrents = 10;
    s.max_active_torrents = 2000;
    s.cache_size_mb = 512;
    return s;
  }

  BtInstanceBlock* block() { return &block_; }
  // Loopback plus the port that Open wrote into the block; other instances and the client tool use
  // it as a direct peer.
  std::string address() const { return "127.0.0.1:" + std::to_string(block_.listen_port); }

  int Add(const std::filesystem::path& torrent, const std::filesystem::path& folder, int package_id,
          bool seed_only, const std::filesystem::path& previous = {},
          const char* expected_hash = nullptr) {
    // Returns the engine's handle, or -1 when the engine refuses the torrent (the tests show this
    // for a duplicate torrent and for a closed block). An empty previous path is passed as
    // nullptr.
    return Bt().Download(&block_, expected_hash, torrent.c_str(),
                         previous.empty() ? nullptr : previous.c_str(), folder.c_str(), package_id,
                         seed_only ? 1 : 0, nullptr, 0, 0, 0);
  }
  BtTorrentStatus Status(int handle) {
    // Starts zeroed, so a handle the engine no longer knows reads as all-zero fields with an empty
    // tracker text, unless the call writes something itself.
    BtTorrentStatus s{};
    Bt().GetTorrentStatus(&block_, handle, &s);
    return s;
  }

 private:
  BtInstanceBlock block_{};
  BtSettings settings_{};
};

inline std::string RandomBytes(std::size_t size, unsigned seed) {
  // Deterministic for a seed, so a test can rebuild the expected contents. Each char takes the low
  // 8 bits of one 32-bit mt19937 output.
  std::mt19937 gen(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

// The bytes of the game WriteGame writes.
constexpr std::int64_t kGameBytes = 1'200'000 + 2'500'000 + 9;

// A small game of two folders.
inline void WriteGame(const std::filesystem::path& folder) {
  // These three writes add up to kGameBytes: 1,200,000 + 2,500,000 + 9, the last being the 9 bytes
  // of "read me\r\n".
  testing::WriteFile(folder / "bin" / "game.exe", RandomBytes(1'200'000, 1));
  testing::WriteFile(folder / "data" / "pak0.dat", RandomBytes(2'500'000, 2));
  testing::WriteFile(folder / "data" / "readme.txt", "read me\r\n");
}

inline std::string HashOf(const std::filesystem::path& torrent) {
  char hash[LUMORA_BT_HASH_TEXT_BYTES] = {};
  // hash starts zeroed, so a failed call gives an empty string.
  Bt().GetTorrentHash(torrent.c_str(), hash);
  return hash;
}

inline bool MakeTorrent(const std::filesystem::path& folder, bool match_only = false) {
  // Writes QxPkg.torrent inside the folder it describes and passes the two size arguments as they
  // stand; true only when Make returns 1.
  return Bt().Make(nullptr, folder.c_str(), (folder / "QxPkg.torrent").c_str(), nullptr,
                   match_only ? 1 : 0, 524288, 262144) == 1;
}

}  // namespace corvane::engine_test
