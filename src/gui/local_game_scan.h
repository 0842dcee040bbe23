// The local game scan without its window: walking a folder tree for cloud games by their match
// files, and adopting the games the operator ticked.
//
// Paths are logical ("E:\Games\Dota") as the catalogue and the cloud keep them; the walk runs
// on the host folders behind them (platform/host_path.h), maps the root once and then follows
// the tree, so a scan of many folders does not read the maps again for every entry.
//
//   match files "bin\game.exe;data\"   folder F matches when F\bin\game.exe and F\data exist
//   (file or folder; '/' taken as '\'; names found without regard to ASCII case; blanks
//   trimmed; the list ends at the first empty item, so ";x" never matches)
//
// Five folder levels at most (the root is level 0). Folders that cannot be read, and links to
// folders, are not entered.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "store/package_database.h"

namespace corvane {

inline constexpr int kScanMaxDepth = 5;
inline constexpr char kSectionLocalGameScan[] = "LocalGameScan";
inline constexpr char kKeyScanPath[] = "Path";

// One candidate of the list.
struct ScanRow {
  int id = 0;
  std::string name;
  std::string class_name;
  int size_k = 0;
  int match_only = 0;
  std::string folder;  // logical
};

// The items of a match-files text (above); empty when it never matches.
std::vector<std::string> MatchFileItems(const std::string& match_files);

// True when every item of `match_files` exists below the host folder `folder`.
bool MatchesFolder(const std::filesystem::path& folder, const std::string& match_files);

// `relative` (backslash-separated, "." dropped, ".." refused) below `folder`, each component
// found exactly or without regard to ASCII case; nullopt when a component is missing.
std::optional<std::filesystem::path> FindBelow(const std::filesystem::path& folder,
                                               const std::string& relative);

// The root of a scan as the operator typed it: trimmed, '/' as '\', one trailing '\' dropped,
// when it is a logical path; a host folder ("/srv/games") becomes its logical path. Nullopt
// when it names no existing folder (or a host folder outside every mapped drive).
struct ScanRoot {
  std::string logical;
  std::filesystem::path host;
};
std::optional<ScanRoot> ResolveScanRoot(const std::string& typed);

// One scan. `running` is tested before every step; clearing it from another thread stops the
// walk at its next step. Callbacks run on the scanning thread.
class CLocalGameScanner {
 public:
  using RowSink = std::function<void(const ScanRow&)>;
  using StatusSink = std::function<void(const std::string& folder)>;

  CLocalGameScanner(CPackageDatabase& packages, const std::atomic<bool>& running)
      : packages_(packages), running_(running) {}

  // Reads the catalogue and walks `root`. Returns false when it was stopped.
  bool Scan(const ScanRoot& root, const RowSink& row, const StatusSink& status);

  // True when a locally added game, or a cloud game with a local version, uses `folder`.
  bool FolderTaken(const std::string& folder);

 private:
  struct Candidate {
    int id;
    std::vector<std::string> items;
  };
  void ScanFolder(const std::filesystem::path& host, const std::string& logical, int depth,
                  const RowSink& row, const StatusSink& status);

  CPackageDatabase& packages_;
  const std::atomic<bool>& running_;
  std::vector<Candidate> candidates_;
};

// Adopting the ticked rows (the "Add Games" button), row by row.
class CLocalGameAdder {
 public:
  // Sends one JSON body to the update-status endpoint and returns the answer.
  using PostJson = std::function<std::string(const std::string& url, const std::string& body)>;
  // Control commands 9 and 0 to the service.
  using Command = std::function<void(uint32_t command)>;

  enum class Outcome { kAdded, kAlreadyAdded, kDeleteFailed, kAddFailed };

  CLocalGameAdder(CPackageDatabase& packages, std::string endpoint, PostJson post, Command command)
      : packages_(packages),
        endpoint_(std::move(endpoint)),
        post_(std::move(post)),
        command_(std::move(command)) {}

  // "<upgrade url>?type=update-status&machineid=<machine id>".
  static std::string EndpointOf(const std::string& upgrade_url, const std::string& machine_id);
  // True when the answer is JSON with an integer "result" equal to 1.
  static bool AnswerSucceeded(const std::string& answer);

  // Adopts one row; `message` receives the error text (English, filled) for failures.
  Outcome Add(const ScanRow& row, std::string* message);

 private:
  CPackageDatabase& packages_;
  std::string endpoint_;
  PostJson post_;
  Command command_;
};

}  // namespace corvane
