// What the stand-in plays the cloud for: cafés (accounts and the identity the cloud issues them)
// and the game catalogue (games with real content folders, classes with icons). Comes from a
// scenario file or from the built-in sample, whose content is made deterministically in the
// data folder so that tests can compare downloaded bytes with it.
//
// Scenario file (JSON; every member but cafes[].account and games[].id/name may be left out):
//   {"cafes": [{"account": "cafe1", "password": "pw", "server_code": "s1", "ovela_id": 42,
//               "t": 1700000000, "sid": "sid-abc", "configure": {"game_drive": "E:", ...}}],
//    "classes": [{"name": "Games", "icon": "icons/games.png"}],
//    "games": [{"id": 10002, "name": "Star Racer", "class": "Games", "version": 3,
//               "run_exe": "bin\\starracer.exe", "match_files": "", "content": "content/racer",
//               "auto_update": 1, "game_type": 0, ...}]}
// Relative paths are relative to the scenario file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvane::standin {

struct CafeRecord {
  std::string account;
  std::string password;
  std::string server_code = "s1";
  int32_t ovela_id = 42;
  int32_t t = 1700000000;
  std::string sid;
  // `configure` children of the full game list, in document order (defaults filled in).
  std::vector<std::pair<std::string, std::string>> configure;
};

struct ClassRecord {
  std::string name;
  std::string icon_png;  // bytes; empty: no icon
  int64_t update_date = 0;
};

struct GameRecord {
  int32_t id = 0;
  std::string name;
  std::string class_name;
  int32_t version = 1;
  int64_t update_date = 0;
  std::string run_exe;
  std::string cmd_param;
  std::string save_data;
  std::string provider;
  std::string match_files;
  std::string steam_app_id;
  int32_t auto_update = 1;
  int32_t priority = 0;
  int32_t recommended = 0;
  int32_t show_mode = 0;
  int32_t hot = 0;
  int32_t match_only = 0;
  int32_t game_type = 0;
  int32_t rating = 0;
  int32_t has_license = 0;
  std::filesystem::path content;  // folder whose files make the game (empty: no content)
  // Filled when the catalogue is prepared (torrent made): info-hash text and size.
  std::string sha1_hash;
  int64_t size_k = 0;
  std::filesystem::path torrent_file;
  bool list_only = false;  // only in the game list: left out of the stand-in's own descriptions
};

struct Catalogue {
  std::vector<CafeRecord> cafes;
  std::vector<ClassRecord> classes;
  std::vector<GameRecord> games;
};

// The `configure` values a café gets unless its scenario names others.
std::vector<std::pair<std::string, std::string>> DefaultConfigure();

std::optional<Catalogue> LoadScenario(const std::filesystem::path& file, std::string* error);

// The built-in sample: one café (account "cafe1", password "secret"), a "Lumora" menu package
// and small games with files in sub-folders, two classes with icons. Content is written under
// `folder` (made again when a file is missing or differs in size).
std::optional<Catalogue> BuiltInSample(const std::filesystem::path& folder, std::string* error);

// Generated games for tests that need many of them: `count` small games (ids 11001 up, two
// files of a few hundred KiB each in class "Games") with content under `folder`.
bool AddGeneratedGames(Catalogue& catalogue, const std::filesystem::path& folder, int count,
                       std::string* error);

// One game of `megabytes` MiB (id 10090, "Big Game"): four equal data files and a small program,
// for tests that interrupt or time a download.
bool AddBigGame(Catalogue& catalogue, const std::filesystem::path& folder, int megabytes,
                std::string* error);

// `count` packages that exist only in the game list (ids 30001 up, no content, never offered
// for automatic update): a large list for the cycle's own work, with nothing to download.
void AddListOnlyPackages(Catalogue& catalogue, int count);

// Writes `size` deterministic pseudo-random bytes for `seed` (same seed, same bytes).
std::string DeterministicBytes(uint64_t seed, size_t size);

// A small RGB PNG filled with one colour and a diagonal stripe.
std::string MakePng(int width, int height, uint32_t rgb);

}  // namespace corvane::standin
