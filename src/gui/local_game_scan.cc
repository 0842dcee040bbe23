/*
 * Finds catalogue games on disk by their match files and adopts the chosen ones through the cloud
 * update-status endpoint. Scan rebuilds candidates_ from the package database. ScanFolder then
 * walks the host tree depth first in sorted order while carrying the matching logical path. It
 * reports each folder to the status sink and each qualifying game to the row sink, and it returns
 * early once running_ is cleared. Add checks a row against the catalogue again. It removes a local
 * package on the same folder, in the cloud and then locally, posts the adoption and marks the
 * package installed.
 */
#include "gui/local_game_scan.h"

#include <json/json.h>

#include <algorithm>
#include <memory>
#include <unordered_set>

#include "host/language.h"
#include "host/string_table.h"
#include "host/text_utils.h"
#include "platform/ascii.h"
#include "platform/host_path.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> SplitComponents(const std::string& relative) {
  std::vector<std::string> parts;
  std::string part;
  // The appended separator flushes the last part; empty parts and "." are dropped, while ".." is
  // kept for FindBelow to refuse. Example: "bin\.\game.exe/" gives {bin, game.exe}.
  for (char c : relative + '\\') {
    if (c == '\\' || c == '/') {
      if (!part.empty() && part != ".") parts.push_back(part);
      part.clear();
    } else {
      part += c;
    }
  }
  return parts;
}

bool IsRealFolder(const fs::directory_entry& entry) {
  std::error_code ec;
  // The link test comes first because is_directory follows links; an error reads as not a folder.
  return !entry.is_symlink(ec) && entry.is_directory(ec);
}

// Fills "%d" with the id and "%s" with the name. The format comes from a language file, so it
// is never handed to printf: an unexpected conversion stays as it is.
std::string FillIdName(const std::string& format, int id, const std::string& name) {
  std::string out;
  // Example: "failed: %d,%s" with 7 and Dota gives "failed: 7,Dota"; "%%" gives "%", while "%x"
  // and a final lone '%' are copied unchanged.
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size()) {
      const char c = format[i + 1];
      if (c == 'd' || c == 's' || c == '%') {
        out += c == 'd' ? std::to_string(id) : c == 's' ? name : "%";
        ++i;
        continue;
      }
    }
    out += format[i];
  }
  return out;
}

std::string CompactJson(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, value);
}

}  // namespace

std::vector<std::string> MatchFileItems(const std::string& match_files) {
  std::vector<std::string> items;
  size_t start = 0;
  while (start <= match_files.size()) {
    size_t end = match_files.find(';', start);
    if (end == std::string::npos) end = match_files.size();
    std::string item = TrimBlanks(std::string_view(match_files).substr(start, end - start));
    if (item.empty()) break;
    std::replace(item.begin(), item.end(), '/', '\\');
    items.push_back(std::move(item));
    start = end + 1;
  }
  return items;
}

std::optional<fs::path> FindBelow(const fs::path& folder, const std::string& relative) {
  fs::path current = folder;
  for (const std::string& part : SplitComponents(relative)) {
    if (part == "..") return std::nullopt;
    std::error_code ec;
    fs::path exact = current / part;
    // symlink_status does not follow links, so a link counts as present even when its target is
    // gone; fs::exists in the callers then rejects it.
    if (fs::symlink_status(exact, ec).type() != fs::file_type::not_found && !ec) {
      current = std::move(exact);
      continue;
    }
    bool found = false;
    // The fallback takes the first entry, in directory order, whose name matches without ASCII
    // case; an unreadable folder counts as not found.
    for (fs::directory_iterator it(current, ec), end; !ec && it != end; it.increment(ec)) {
      if (EqualsIgnoreAsciiCase(it->path().filename().string(), part)) {
        current = it->path();
        found = true;
        break;
      }
    }
    if (!found) return std::nullopt;
  }
  return current;
}

bool MatchesFolder(const fs::path& folder, const std::string& match_files) {
  const std::vector<std::string> items = MatchFileItems(match_files);
  if (items.empty()) return false;
  for (const std::string& item : items) {
    std::optional<fs::path> p = FindBelow(folder, item);
    std::error_code ec;
    if (!p || !fs::exists(*p, ec)) return false;
  }
  return true;
}

std::optional<ScanRoot> ResolveScanRoot(const std::string& typed) {
  std::string text = TrimBlanks(typed);
  if (text.empty()) return std::nullopt;
  ScanRoot root;
  if (text.front() == '/') {
    std::error_code ec;
    if (!fs::is_directory(text, ec)) return std::nullopt;
    std::optional<std::string> logical = LogicalPathOf(text);
    if (!logical) return std::nullopt;
    root.host = text;
    root.logical = *logical;
  } else {
    std::replace(text.begin(), text.end(), '/', '\\');
    std::optional<fs::path> host = HostPath(text);
    std::error_code ec;
    if (!host || !fs::is_directory(*host, ec)) return std::nullopt;
    root.host = *host;
    root.logical = text;
  }
  // At most one backslash goes, and never one after a drive colon: "E:\Games\" becomes "E:\Games",
  // while "E:\" stays.
  if (root.logical.size() > 1 && root.logical.back() == '\\' &&
      root.logical[root.logical.size() - 2] != ':') {
    root.logical.pop_back();
  }
  return root;
}

bool CLocalGameScanner::FolderTaken(const std::string& folder) {
  std::vector<int> ids;
  // A lookup failure counts as free.
  if (!packages_.FindIdsByLocalPath(folder, ids)) return false;
  for (int id : ids) {
    if (IsLocalPackageId(id)) return true;
    PackageRecord record;
    if (packages_.GetPackage(id, record) && record.local_version > 0) return true;
  }
  return false;
}

bool CLocalGameScanner::Scan(const ScanRoot& root, const RowSink& row, const StatusSink& status) {
  std::vector<PackageRecord> all;
  packages_.ListPackages(all);
  // Packages whose match text yields no items can never match, so they are left out.
  candidates_.clear();
  for (const PackageRecord& r : all) {
    std::vector<std::string> items = MatchFileItems(r.match_files);
    if (!items.empty()) candidates_.push_back({r.id, std::move(items)});
  }
  std::string logical = root.logical;
  // Children are joined with one backslash, so root "E:\" is walked as "E:" and its child as
  // "E:\Games".
  if (logical.ends_with('\\')) logical.pop_back();
  ScanFolder(root.host, logical, 0, row, status);
  return running_.load();
}

void CLocalGameScanner::ScanFolder(const fs::path& host, const std::string& logical, int depth,
                                   const RowSink& row, const StatusSink& status) {
  // Depth 5 is not entered, so folders at levels 0 to 4 are listed.
  if (depth >= kScanMaxDepth || !running_.load()) return;
  const bool taken = FolderTaken(logical);
  if (!running_.load()) return;
  status(logical);

  // One listing serves the first-name test of every candidate and the walk below.
  std::vector<fs::directory_entry> folders;
  std::unordered_set<std::string> names;  // lower case
  std::error_code ec;
  for (fs::directory_iterator it(host, ec), end; !ec && it != end; it.increment(ec)) {
    if (!running_.load()) return;
    names.insert(ToLowerAscii(it->path().filename().string()));
    if (IsRealFolder(*it)) folders.push_back(*it);
  }

  // A taken folder is still walked into; only its own matches are skipped.
  if (!taken) {
    for (const Candidate& c : candidates_) {
      if (!running_.load()) return;
      const std::vector<std::string> first = SplitComponents(c.items.front());
      // A cheap test on the listing: for items {bin\game.exe, data\}, a folder without an entry
      // named bin in any case is skipped before any FindBelow.
      if (first.empty() || !names.contains(ToLowerAscii(first.front()))) continue;
      bool all = true;
      for (const std::string& item : c.items) {
        std::optional<fs::path> p = FindBelow(host, item);
        std::error_code e;
        if (!p || !fs::exists(*p, e)) {
          all = false;
          break;
        }
      }
      if (!all) continue;
      PackageRecord record;
      // A package that already has a local version, or whose run_exe does not resolve to a regular
      // file below this folder, gives no row.
      if (!packages_.GetPackage(c.id, record) || record.local_version >= 1) continue;
      std::optional<fs::path> exe = FindBelow(host, record.run_exe);
      std::error_code e;
      if (record.run_exe.empty() || !exe || !fs::is_regular_file(*exe, e)) continue;
      row(ScanRow{record.id, record.name, record.class_name, record.size_k, record.match_only,
                  logical});
    }
  }
  // directory_entry sorts by path, so folders are visited and rows arrive in a fixed order.
  std::sort(folders.begin(), folders.end());
  for (const fs::directory_entry& sub : folders) {
    if (!running_.load()) return;
    ScanFolder(sub.path(), logical + "\\" + sub.path().filename().string(), depth + 1, row, status);
  }
}

std::string CLocalGameAdder::EndpointOf(const std::string& upgrade_url,
                                        const std::string& machine_id) {
  return upgrade_url + "?type=update-status&machineid=" + UrlEncode(machine_id);
}

bool CLocalGameAdder::AnswerSucceeded(const std::string& answer) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  if (!reader->parse(answer.data(), answer.data() + answer.size(), &value, &errors)) return false;
  // Example: {"result":1} succeeds; {"result":"1"}, a missing result, or an array body fails.
  if (!value.isObject()) return false;
  const Json::Value& result = value["result"];
  return result.isInt() && result.asInt() == 1;
}

CLocalGameAdder::Outcome CLocalGameAdder::Add(const ScanRow& row, std::string* message) {
  const std::string already = LoadTranslatedString(kIdsAddAlreadyAdded);
  PackageRecord record;
  if (!packages_.GetPackage(row.id, record) || record.local_version >= 1) {
    *message = FillIdName(already, row.id, row.name);
    return Outcome::kAlreadyAdded;
  }
  std::vector<int> ids;
  packages_.FindIdsByLocalPath(row.folder, ids);
  // Only a single local package on the folder may be replaced; two IDs, or one cloud package, mean
  // the row counts as already added.
  if (ids.size() >= 2 || (ids.size() == 1 && !IsLocalPackageId(ids[0]))) {
    *message = FillIdName(already, row.id, row.name);
    return Outcome::kAlreadyAdded;
  }
  // The cloud deletion must succeed first; if it fails, the local package is left in the
  // catalogue.
  if (ids.size() == 1) {
    Json::Value del;
    del["ids"].append(ids[0]);
    del["type"] = "del_games";
    if (!AnswerSucceeded(post_(endpoint_, CompactJson(del)))) {
      // The message names the game that could not be deleted: the local one, by its own name.
      PackageRecord local;
      (void)packages_.GetPackage(ids[0], local);  // found by its folder just now
      *message = FillIdName(Translate("Delete local game failed: %d,%s"), ids[0], local.name);
      return Outcome::kDeleteFailed;
    }
    packages_.DeletePackages({ids[0]}, 0);
  }
  Json::Value add;
  add["pkg_id"] = row.id;
  add["pkg_local_path"] = row.folder;
  add["type"] = "add_as_idc";
  if (!AnswerSucceeded(post_(endpoint_, CompactJson(add)))) {
    *message = FillIdName(Translate("Add idc game to cloud failed: %d,%s"), row.id, row.name);
    return Outcome::kAddFailed;
  }
  // This runs only after the cloud has accepted the adoption.
  packages_.MarkInstalled(row.id, row.folder, record.match_only ? 0 : 1);
  command_(9);
  return Outcome::kAdded;
}

}  // namespace corvane
