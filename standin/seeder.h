// The stand-in's own BT engine instance, loaded from libLumoraBt.so by absolute path: it makes
// the torrents of the catalogue and seeds every game so that a café server downloads real bytes.
// Without the library the stand-in still serves torrents it made itself, but nobody seeds them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace corvane::standin {

class CSeeder {
 public:
  // nullptr with `error` when the library is missing or cannot be opened. `upload_kb` limits
  // what the seeder sends, in KiB/s (0 or less: no limit).
  static std::unique_ptr<CSeeder> Open(const std::filesystem::path& library, int upload_kb,
                                       std::string* error);
  ~CSeeder();
  CSeeder(const CSeeder&) = delete;
  CSeeder& operator=(const CSeeder&) = delete;

  // Writes the torrent of `folder` (the folder is the torrent's root); with `match_only`, only
  // the metadata files of a "match only" game.
  bool MakeTorrent(const std::filesystem::path& folder, const std::filesystem::path& torrent_file,
                   bool match_only, std::string* error);
  // Seeds `folder` with `torrent_file` under `id` (an older torrent of the id is dropped first).
  bool Seed(int32_t id, const std::filesystem::path& torrent_file,
            const std::filesystem::path& folder, std::string* error);
  // Waits until every seeded game has been checked and serves its pieces (a peer that comes
  // while a game is still being checked gets nothing and retries only much later). False when
  // `timeout_ms` passed first or a game's files do not match its torrent.
  bool WaitUntilServing(int timeout_ms, std::string* error);

  // Port the engine listens on (for the café's direct peers).
  int listen_port() const;

  // The upload limit in KiB/s (0 or less: none), applied at once.
  bool SetUploadLimit(int upload_kb);
  int upload_limit() const;
  // Off: every game is dropped from the engine, so that no peer can get bytes from the
  // stand-in; on again: every game seeds again (from its resume state or a fresh check).
  bool SetSeeding(bool on, std::string* error);
  bool seeding() const;

 private:
  CSeeder();
  struct Engine;
  std::unique_ptr<Engine> engine_;
  struct Seeded {
    std::filesystem::path torrent_file;
    std::filesystem::path folder;
    int32_t handle = -1;  // -1 while seeding is off
  };
  bool AddLocked(int32_t id, Seeded& seeded, std::string* error);  // mu_ held

  mutable std::mutex mu_;
  std::map<int32_t, Seeded> seeded_;  // guarded by mu_: by package id
  int upload_kb_ = 0;                 // guarded by mu_
  bool seeding_ = true;               // guarded by mu_
};

}  // namespace corvane::standin
