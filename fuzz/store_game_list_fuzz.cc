// The cloud's game list through the whole import, into an in-memory catalogue that every input
// finds as the first one did: one downloaded cloud game (10001), one game of this server (5) and
// one class. (The catalogue is opened once and its rows put back before each input: making its
// tables anew costs more than the import of a typical input, and the object keeps no state of
// its own between imports but the connection.)
// Any input must end in 1 or 0 without a crash or a leak, and:
//  - a list the import cannot read (not XML, no Idc/Packages/Package) leaves the rows as they
//    were;
//  - after 1 every listed id has its row, holding the name and version of the last Package with
//    that id; with a Classes element nothing else is left (and only unlisted rows were handed
//    to the seeding control), without one the rows before the import stay too; the class
//    table is the Classes list, each class at its place in the list;
//  - the update list names only listed cloud ids, the installed list only the downloaded cloud
//    game, and no id is in both;
//  - no transaction is left open.
#include <sqlite3.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <pugixml.hpp>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_support.h"
#include "host/settings.h"
#include "platform/utf16.h"
#include "store/package_database.h"
#include "store/store_text.h"

namespace {

using corvane::fuzz::Check;

constexpr int kDownloadedCloudGame = 10001;

class RecordingSeeding : public corvane::ISeedingControl {
 public:
  void RemoveTorrents(const std::vector<int>& ids) override {
    removed.insert(ids.begin(), ids.end());
  }
  std::set<int> removed;
};

// The folders on drive E; a Steam package writes steam_appid.txt into the one its path names.
const std::vector<std::filesystem::path>& DriveFolders() {
  static const std::vector<std::filesystem::path> folders = [] {
    const auto e = corvane::fuzz::ScratchProgramFolder() / "drives" / "E";
    std::filesystem::create_directories(e / "MOBA" / "Game");
    return std::vector<std::filesystem::path>{e, e / "MOBA", e / "MOBA" / "Game"};
  }();
  return folders;
}

// Removes what the last input wrote, so that each input finds the drive as the first one did.
void ResetDrive() {
  for (const auto& folder : DriveFolders()) ::unlink((folder / "steam_appid.txt").c_str());
}

const corvane::CAccountSettings& Settings() {
  static const corvane::CAccountSettings* settings = [] {
    DriveFolders();
    auto* s = new corvane::CAccountSettings;
    s->SetGameDrive("E:");
    return s;
  }();
  return *settings;
}

struct Row {
  std::string name;
  int version = 0;
  bool operator==(const Row&) const = default;
};

corvane::CPackageDatabase& Catalogue() {
  static corvane::CPackageDatabase* db = [] {
    auto* d = new corvane::CPackageDatabase;
    Check(d->OpenFile(":memory:", Settings(), 1) == 1);
    return d;
  }();
  return *db;
}

std::map<int, Row> Packages(corvane::CPackageDatabase& db) {
  std::map<int, Row> rows;
  for (auto q = db.Db().Query("SELECT pkg_id, pkg_name, pkg_idc_version FROM table_package");
       !q.Eof(); q.NextRow()) {
    rows[q.IntField(0)] = Row{q.TextField(1), q.IntField(2)};
  }
  return rows;
}

std::map<std::string, int> Classes(corvane::CPackageDatabase& db) {
  std::map<std::string, int> rows;
  for (auto q = db.Db().Query("SELECT class_name, class_order FROM table_class"); !q.Eof();
       q.NextRow()) {
    rows[q.TextField(0)] = q.IntField(1);
  }
  return rows;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string xml(reinterpret_cast<const char*>(data), size);
  corvane::CPackageDatabase& db = Catalogue();
  db.Db().Execute("DELETE FROM table_package");
  db.Db().Execute("DELETE FROM table_class");
  db.Db().Execute(
      "INSERT INTO table_package (pkg_id, pkg_name, pkg_idc_version, pkg_local_version) VALUES "
      "(10001, 'Seeded', 3, 3), (5, 'Local', 0, 1)");
  db.Db().Execute("INSERT INTO table_class (class_name, class_order) VALUES ('MOBA', 0)");
  RecordingSeeding seeding;
  db.SetSeedingControl(&seeding);
  const std::map<int, Row> before = Packages(db);

  std::vector<int> update, installed;
  const int result = db.ImportGameList(xml, update, installed);
  ResetDrive();
  db.SetSeedingControl(nullptr);
  Check(result == 0 || result == 1);
  Check(sqlite3_get_autocommit(db.Db().Handle()) != 0);
  const std::map<int, Row> after = Packages(db);

  // What the list says, read the way the import reads it.
  pugi::xml_document doc;
  const bool loaded = static_cast<bool>(doc.load_buffer(xml.data(), xml.size()));
  const pugi::xml_node list = doc.child("Idc");
  std::map<int, Row> listed;
  for (const pugi::xml_node p : list.child("Packages").children("Package")) {
    // Text goes into the catalogue as UTF-16: a byte that is no UTF-8 becomes U+FFFD there.
    listed[corvane::ParseLeadingInt(p.attribute("ID").as_string(""))] =
        Row{corvane::Utf16ToUtf8(corvane::Utf8ToUtf16(p.attribute("Name").as_string(""))),
            corvane::ParseLeadingInt(p.attribute("Version").as_string(""))};
  }
  if (!loaded || listed.empty()) {
    Check(result == 0 && after == before && seeding.removed.empty());
    return 0;
  }

  for (int id : update) Check(id > corvane::kMaxLocalPackageId && listed.count(id) == 1);
  for (int id : installed) {
    Check(id == kDownloadedCloudGame);
    for (int u : update) Check(u != id);
  }
  for (int id : seeding.removed) Check(before.count(id) == 1 && listed.count(id) == 0);
  if (result != 1) return 0;

  for (const auto& [id, row] : listed) {
    const auto it = after.find(id);
    Check(it != after.end() && it->second == row);
  }
  const pugi::xml_node classes = list.child("Classes");
  for (const auto& [id, row] : after) {
    if (listed.count(id)) continue;
    Check(!classes && before.count(id) == 1 && before.at(id) == row);
  }
  if (classes) {
    Check(after.size() == listed.size());
    std::set<int> gone;
    for (const auto& [id, row] : before) {
      if (!listed.count(id)) gone.insert(id);
    }
    Check(seeding.removed == gone);

    const std::map<std::string, int> stored = Classes(db);
    int order = 0;
    for (const pugi::xml_node c : classes.children("Class")) {
      const auto it = stored.find(
          corvane::Utf16ToUtf8(corvane::Utf8ToUtf16(c.attribute("Name").as_string(""))));
      Check(it != stored.end() && it->second == order);
      ++order;
    }
    Check(stored.size() == static_cast<size_t>(order));
  } else {
    Check(seeding.removed.empty());
  }
  return 0;
}
