// CPackageDatabase::CatalogueSummary: the manager's status line over the catalogue, one line of
//
//   [<class>] VAZ Game Center: Total <n> [Size: <GiB> G], Local Games: Total <n> [Size: <GiB> G]
//   Speed: <speed>              (continued: one blank, no line break)
//
// with the "[<class>] " prefix only for one class and the sizes with two decimals. The local
// games are the downloaded ones (local version above 0). A failed count logs and shows as 0.
#include "platform/text_format.h"
#include "store/package_database.h"
#include "store/store_guard.h"
#include "store/store_text.h"

namespace corvane {
namespace {

std::string SizeGiB(int mib) { return TrimBlanks(Format("%10.2f", mib / 1024.0)); }

}  // namespace

std::string CPackageDatabase::CatalogueSummary(const std::string& class_name,
                                               const std::string& speed_text) {
  const StoreLock lock(mu_);
  int counts[2] = {0, 0};
  int sizes[2] = {0, 0};
  const char* const kAll[2] = {
      "SELECT COUNT(*) as Count, SUM(pkg_size_k)/1024 as PkgSize FROM table_package",
      "SELECT COUNT(*) as Count, SUM(pkg_size_k)/1024 as PkgSize FROM table_package WHERE "
      "pkg_local_version > 0"};
  const char* const kClass[2] = {
      "SELECT COUNT(*) as Count, SUM(pkg_size_k)/1024 as PkgSize FROM table_package WHERE "
      "pkg_idc_class = ?",
      "SELECT COUNT(*) as Count, SUM(pkg_size_k)/1024 as PkgSize FROM table_package WHERE "
      "pkg_local_version > 0 AND pkg_idc_class = ?"};
  Guarded([&] {
    for (int k = 0; k < 2; ++k) {
      CppSQLite3Statement stmt = db_.Prepare(class_name.empty() ? kAll[k] : kClass[k]);
      if (!class_name.empty()) stmt.BindText(1, class_name);
      CppSQLite3Query q = stmt.Query();
      if (!q.Eof()) {
        counts[k] = q.IntField("Count", 0);
        sizes[k] = q.IntField("PkgSize", 0);
      }
    }
  });
  std::string text =
      Format("VAZ Game Center: Total %d [Size: %s G], Local Games: Total %d [Size: %s G]",
             counts[0], SizeGiB(sizes[0]).c_str(), counts[1], SizeGiB(sizes[1]).c_str());
  if (!class_name.empty()) text = "[" + class_name + "] " + text;
  return text + " " + Format("Speed: %s", speed_text.c_str());
}

}  // namespace corvane
