/*
 * Deletes the files of packages that leave the catalogue, reading each row through
 * CPackageDatabase's public operations and touching disk only through the host path layer.
 * DeletePackageFolders chooses one of three actions per package from its run exe, its id and how
 * many rows share its folder, and grows the caller's id list with the packages whose folder goes
 * too. DeleteResumeFiles removes each package's resume file. Both read the rows, so a package
 * already gone from the catalogue is skipped.
 */
#include "store/package_file_deletion.h"

#include <sys/stat.h>

#include <algorithm>
#include <string>

#include "host/log.h"
#include "platform/host_path.h"
#include "store/package_database.h"
#include "store/store_text.h"

namespace corvane {
namespace {

// "P\file" on the logical text.
std::string JoinLogical(const std::string& folder, const std::string& file) {
  // A folder that already ends in a separator gets none added: "E:\Games\" and "x.lnk" give
  // "E:\Games\x.lnk".
  if (!folder.empty() && (folder.back() == '\\' || folder.back() == '/')) return folder + file;
  return folder + "\\" + file;
}

bool LogicalExists(const std::string& logical) {
  // A logical path with no host mapping counts as missing; lstat does not follow a symbolic link,
  // so a link whose target is gone still exists here.
  const auto host = HostPath(logical);
  struct stat st;
  return host && ::lstat(host->c_str(), &st) == 0;
}

void DeleteLogicalFile(const std::string& logical) {
  if (DeleteHostFile(logical) == DeleteResult::kRefused) {
    WriteLog(0, "Delete file refused: %s", logical.c_str());
  }
}

// Folders on drive C are never deleted: the rule holds on the logical text and on the drive the
// path maps to ("C:/Games" and "c:\Games" alike).
bool IsOnDriveC(const std::string& logical) {
  // The text is checked first, so "c:\Games" is caught even when it maps nowhere; then the drive
  // the host layer resolves it to.
  if (logical.size() >= 3 && EqualsIgnoreAsciiCase(logical.substr(0, 3), "c:\\")) return true;
  return ResolveHostPath(logical).drive == 'C';
}

bool IsShortcut(const std::string& run_exe) {
  return EndsWithIgnoreAsciiCase(run_exe, ".lnk") || EndsWithIgnoreAsciiCase(run_exe, ".url");
}

}  // namespace

void DeletePackageFolders(CPackageDatabase& packages, std::vector<int>& ids) {
  std::vector<int> extra;
  // Indexed over the ids as passed in; the extra ids are appended only after the loop, so their
  // folders are not visited again.
  for (size_t n = 0; n < ids.size(); ++n) {
    const int id = ids[n];
    PackageRecord r;
    if (!packages.GetPackage(id, r)) continue;
    const std::string& p = r.local_path;
    if (p.empty() || !LogicalExists(p)) continue;
    std::vector<int> users;
    // Exact matches after FindIdsByLocalPath's trimming and slash normalisation; only the count
    // matters, to tell a shared local folder.
    packages.FindIdsByLocalPath(p, users);
    if (IsShortcut(r.run_exe)) {
      DeleteLogicalFile(JoinLogical(p, r.run_exe));
    } else if (users.size() > 1 && IsLocalPackageId(id)) {
      if (IsSingleComponent(r.name)) DeleteLogicalFile(JoinLogical(p, r.name + ".ico"));
    } else {
      std::vector<PackageRecord> all;
      // Sharers are found by a case-insensitive comparison of the stored text, each once, before
      // the drive C check, so they are listed even when the folder itself is kept.
      packages.ListPackages(all);
      for (const PackageRecord& other : all) {
        if (other.id != id && EqualsIgnoreAsciiCase(other.local_path, p) &&
            std::find(extra.begin(), extra.end(), other.id) == extra.end()) {
          extra.push_back(other.id);
        }
      }
      if (IsOnDriveC(p)) continue;
      const DeleteResult result = DeleteHostTree(p);
      // A refusal (drive root, outside a mapped root) is logged as an error; a partial delete only
      // as incomplete.
      if (result == DeleteResult::kRefused) {
        WriteLog(0, "*** Error *** Delete folder refused: %s", p.c_str());
      } else if (result == DeleteResult::kFailed) {
        WriteLog(0, "Delete folder incomplete: %s", p.c_str());
      }
    }
  }
  for (int id : extra) {
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  }
}

void DeleteResumeFiles(CPackageDatabase& packages, const std::vector<int>& ids) {
  for (int id : ids) {
    PackageRecord r;
    if (!packages.GetPackage(id, r) || r.local_path.empty() || !IsSingleComponent(r.name)) {
      continue;
    }
    // The delete result is neither checked nor logged.
    DeleteHostFile(JoinLogical(r.local_path, r.name + ".Qxresume"));
  }
}

}  // namespace corvane
