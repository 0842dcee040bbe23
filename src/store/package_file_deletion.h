// What removing packages from the catalogue does to their files (DeletePackages):
//   - a game started through a shortcut (run exe ending ".lnk" or ".url") loses only that file;
//   - a local game (id 9999 and below) whose folder other packages use too loses only its icon,
//     <folder>\<name>.ico;
//   - any other game loses its whole folder, and every package with the same folder (compared
//     ignoring case) leaves the catalogue with it. A folder on drive C is never deleted; a drive
//     root and anything outside a mapped root are refused by platform/host_path.h;
//   - every removed package loses its resume data, <folder>\<name>.Qxresume.
// A folder that is missing is skipped. Both functions run with no lock of the store held: they
// read the catalogue through its public operations, and deleting a folder is a long disk wait.
#pragma once

#include <vector>

namespace corvane {

class CPackageDatabase;

// Deletes the files of `ids` and appends to `ids` the packages that lose their folder with them.
void DeletePackageFolders(CPackageDatabase& packages, std::vector<int>& ids);

// Deletes the resume data of `ids`.
void DeleteResumeFiles(CPackageDatabase& packages, const std::vector<int>& ids);

}  // namespace corvane
