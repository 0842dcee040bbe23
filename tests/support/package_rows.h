// Rows of the package catalogue (table_package) written straight into a database, for states the
// store's own operations do not make: a cloud game already downloaded, a row with odd paths, an
// older installation's file. A column the test does not set stays NULL, as in an INSERT that
// leaves it out. The database is the caller's; errors throw CppSQLite3Exception, as the wrapper
// does everywhere.
//
//   PackageRow(10001, "Dota").Class("MOBA").LocalPath("E:\\Dota").LocalVersion(1).InsertInto(db);
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "store/cpp_sqlite3.h"

namespace corvane::testing {

class PackageRow {
 public:
  PackageRow(int id, std::string name) {
    Set("pkg_id", id);
    Set("pkg_name", std::move(name));
  }

  PackageRow& Class(std::string v) { return Set("pkg_idc_class", std::move(v)); }
  PackageRow& SizeK(int v) { return Set("pkg_size_k", v); }
  PackageRow& RunExe(std::string v) { return Set("pkg_run_exe", std::move(v)); }
  PackageRow& CmdParam(std::string v) { return Set("pkg_cmd_param", std::move(v)); }
  PackageRow& SaveData(std::string v) { return Set("pkg_save_data", std::move(v)); }
  PackageRow& IdcVersion(int v) { return Set("pkg_idc_version", v); }
  PackageRow& LocalVersion(int v) { return Set("pkg_local_version", v); }
  PackageRow& LocalUpdateDate(int v) { return Set("pkg_local_update_date", v); }
  PackageRow& LocalPath(std::string v) { return Set("pkg_local_path", std::move(v)); }
  PackageRow& AutoUpdate(int v) { return Set("pkg_auto_update", v); }
  PackageRow& Priority(int v) { return Set("pkg_priority", v); }
  PackageRow& Recommended(int v) { return Set("pkg_is_recommended", v); }
  PackageRow& MatchOnly(int v) { return Set("pkg_match_only", v); }
  PackageRow& MatchFiles(std::string v) { return Set("pkg_match_files", std::move(v)); }
  PackageRow& Favorite(int v) { return Set("pkg_favorite", v); }
  PackageRow& Provider(std::string v) { return Set("pkg_provider", std::move(v)); }
  PackageRow& Sha1Hash(std::string v) { return Set("pkg_sha1_hash", std::move(v)); }

  // Inserts the row into `db`'s table_package, naming only the columns set.
  void InsertInto(CppSQLite3DB& db) const {
    std::string names, marks;
    for (const auto& [column, value] : columns_) {
      names += std::string(names.empty() ? "" : ", ") + column;
      marks += marks.empty() ? "?" : ", ?";
    }
    CppSQLite3Statement insert =
        db.Prepare("INSERT INTO table_package (" + names + ") VALUES (" + marks + ")");
    int param = 1;
    for (const auto& [column, value] : columns_) {
      if (const int* number = std::get_if<int>(&value)) {
        insert.BindInt(param++, *number);
      } else {
        insert.BindText(param++, std::get<std::string>(value));
      }
    }
    insert.Execute();
  }

 private:
  using Value = std::variant<int, std::string>;

  PackageRow& Set(const char* column, Value value) {
    for (auto& [name, old] : columns_) {
      if (std::string_view(name) == column) {
        old = std::move(value);
        return *this;
      }
    }
    columns_.emplace_back(column, std::move(value));
    return *this;
  }

  std::vector<std::pair<const char*, Value>> columns_;  // in the order first set
};

inline void InsertPackageRows(CppSQLite3DB& db, const std::vector<PackageRow>& rows) {
  for (const PackageRow& row : rows) row.InsertInto(db);
}

// The older installation's tables as its Package.db and Update.db hold them (fewer columns than
// ours, in another order), for tests of what is taken over from such a file.
inline constexpr char kOldPackageTableSchema[] =
    "CREATE TABLE table_package (pkg_id INTEGER PRIMARY KEY, pkg_name TEXT, pkg_idc_class "
    "TEXT, pkg_size_k INTEGER, pkg_run_exe TEXT, pkg_local_version INTEGER, "
    "pkg_local_update_date INTEGER, pkg_local_path TEXT, pkg_auto_update INTEGER, "
    "pkg_cmd_param TEXT, pkg_save_data TEXT, pkg_match_only INTEGER, pkg_match_files TEXT, "
    "pkg_favorite INTEGER)";
inline constexpr char kOldUpdateTableSchema[] =
    "CREATE TABLE table_update (update_pkg_id INTEGER PRIMARY KEY, update_start_time "
    "INTEGER, update_end_time INTEGER, update_status INTEGER, update_method INTEGER, "
    "update_priority INTEGER, update_version INTEGER, update_down_speed TEXT, "
    "update_transferred_size_k INTEGER, update_total_size_k INTEGER, update_error_message "
    "TEXT)";

}  // namespace corvane::testing
