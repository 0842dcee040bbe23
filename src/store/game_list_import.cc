// CPackageDatabase::ImportGameList: makes the catalogue equal to the cloud's game list.
//
//   <Idc>
//     <Packages>
//       <Package ID="12345" Name="Dota" Class="MOBA" Version="7" LocalVersion="6" .../>
//     </Packages>
//     <Classes>                                   optional; without it nothing is removed
//       <Class Name="MOBA" Icon="<base64>" UpdateDate="1700000000"/>
//     </Classes>
//     <configure .../>                            read by the main loop, ignored here
//   </Idc>
//
// Every Package describes the whole row, the cloud's side and this server's (path, local
// version, favourite, ...); each column the import writes is overwritten, never merged, except
// that an empty LocalPath keeps the folder the row already has.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <pugixml.hpp>
#include <unordered_set>

#include "host/log.h"
#include "platform/host_path.h"
#include "platform/text_format.h"
#include "store/package_database.h"
#include "store/store_guard.h"
#include "store/store_text.h"
#include "store/update_database.h"

namespace corvane {
namespace {

constexpr char kPackageColumns[] =
    "pkg_name, pkg_idc_class, pkg_size_k, pkg_run_exe, pkg_idc_version, pkg_local_version, "
    "pkg_idc_update_date, pkg_local_update_date, pkg_local_path, pkg_auto_update, pkg_priority, "
    "pkg_cmd_param, pkg_is_recommended, pkg_idc_hot, pkg_local_hot, pkg_sha1_hash, pkg_save_data, "
    "pkg_show_mode, pkg_provider, pkg_match_only, pkg_match_files, pkg_favorite, pkg_game_type, "
    "pkg_rating, pkg_has_license";

constexpr char kSteamAppIdFile[] = "steam_appid.txt";
constexpr int kGameTypeSteam = 5;
constexpr size_t kSteamAppIdLineMax = 1023;

// One Package element, in the order of the statements' 26 parameters.
struct ListedPackage {
  std::string name, class_name;
  int size_k;
  std::string run_exe;
  int version, local_version, update_date, local_update_date;
  std::string local_path;
  int auto_update, priority;
  std::string cmd_param;
  int recommended, hot, local_hot;
  std::string hash, save_data;
  int show_mode;
  std::string provider;
  int match_only;
  std::string match_files;
  int favorite, game_type, rating, has_license;
  int id;
  std::string steam_app_id;
};

// Errors that concern the whole file rather than one package's values.
bool IsDatabaseWideError(int code) {
  switch (code) {
    case 5:   // SQLITE_BUSY
    case 6:   // SQLITE_LOCKED
    case 7:   // SQLITE_NOMEM
    case 8:   // SQLITE_READONLY
    case 10:  // SQLITE_IOERR
    case 11:  // SQLITE_CORRUPT
    case 13:  // SQLITE_FULL
    case 14:  // SQLITE_CANTOPEN
    case 26:  // SQLITE_NOTADB
      return true;
  }
  return false;
}

ListedPackage ReadPackage(const pugi::xml_node& node) {
  auto t = [&](const char* name) { return std::string(node.attribute(name).as_string("")); };
  auto i = [&](const char* name) { return ParseLeadingInt(node.attribute(name).as_string("")); };
  ListedPackage p;
  p.id = i("ID");
  p.update_date = i("UpdateDate");
  p.name = t("Name");
  p.class_name = t("Class");
  p.size_k = i("SizeK");
  p.run_exe = t("RunExe");
  p.auto_update = i("AutoUpdate");
  p.priority = i("Priority");
  p.cmd_param = t("CmdParam");
  p.version = i("Version");
  p.recommended = i("Recommended");
  p.save_data = t("SaveData");
  p.show_mode = i("ShowMode");
  p.hot = i("Hot");
  p.hash = t("Sha1Hash");
  p.provider = t("Provider");
  p.match_only = i("MatchOnly");
  p.match_files = t("MatchFiles");
  p.game_type = i("GameType");
  p.local_path = t("LocalPath");
  p.local_version = i("LocalVersion");
  p.local_update_date = i("LocalUpdateDate");
  p.favorite = i("Favorite");
  p.rating = i("Rating");
  p.has_license = i("HasLicense");
  p.local_hot = i("LocalHot");
  p.steam_app_id = t("SteamAppId");
  return p;
}

void BindPackage(CppSQLite3Statement& s, const ListedPackage& p) {
  int k = 1;
  s.BindText(k++, p.name);
  s.BindText(k++, p.class_name);
  s.BindInt(k++, p.size_k);
  s.BindText(k++, p.run_exe);
  s.BindInt(k++, p.version);
  s.BindInt(k++, p.local_version);
  s.BindInt(k++, p.update_date);
  s.BindInt(k++, p.local_update_date);
  s.BindText(k++, p.local_path);
  s.BindInt(k++, p.auto_update);
  s.BindInt(k++, p.priority);
  s.BindText(k++, p.cmd_param);
  s.BindInt(k++, p.recommended);
  s.BindInt(k++, p.hot);
  s.BindInt(k++, p.local_hot);
  s.BindText(k++, p.hash);
  s.BindText(k++, p.save_data);
  s.BindInt(k++, p.show_mode);
  s.BindText(k++, p.provider);
  s.BindInt(k++, p.match_only);
  s.BindText(k++, p.match_files);
  s.BindInt(k++, p.favorite);
  s.BindInt(k++, p.game_type);
  s.BindInt(k++, p.rating);
  s.BindInt(k++, p.has_license);
  s.BindInt(k++, p.id);
}

// Base64 with the standard alphabet and '=' padding; line breaks are skipped, and so are blanks,
// which is what the XML reader makes of line breaks written literally inside an attribute.
// Anything else outside the alphabet ends the data.
std::string DecodeBase64(std::string_view text) {
  static const std::array<int8_t, 256> kValues = [] {
    std::array<int8_t, 256> v{};
    v.fill(-1);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i)
      v[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
    return v;
  }();
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '\r' || c == '\n' || c == ' ' || c == '\t') continue;
    const int v = kValues[static_cast<unsigned char>(c)];
    if (v < 0) break;  // '=' padding or a foreign character
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

// Keeps <LocalPath>\steam_appid.txt holding the cloud's application id, so the game starts
// without the store client asking which game it is.
void SyncSteamAppId(const ListedPackage& p) {
  std::string logical = p.local_path;
  if (logical.back() != '\\' && logical.back() != '/') logical += '\\';
  logical += kSteamAppIdFile;
  const auto file = HostPath(logical);
  if (!file) {
    WriteLog(0, "steam_appid.txt skipped for package %d: %s", p.id, logical.c_str());
    return;
  }
  std::string current;
  if (FILE* in = std::fopen(file->c_str(), "rb")) {
    char line[kSteamAppIdLineMax + 1] = {};
    if (std::fgets(line, sizeof line, in)) current = line;
    std::fclose(in);
    const size_t eol = current.find_first_of("\r\n");
    if (eol != std::string::npos) current.resize(eol);
    current = TrimBlanks(current);
  }
  if (EqualsIgnoreAsciiCase(current, p.steam_app_id)) return;
  // Never written through a link: the folder's content comes from a download.
  const int fd = ::open(file->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const std::string& text = p.steam_app_id;
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

}  // namespace

int CPackageDatabase::ImportGameList(const std::string& xml, std::vector<int>& update_ids,
                                     std::vector<int>& installed_ids) {
  std::unique_lock<StoreMutex> lock(mu_);
  update_ids.clear();
  installed_ids.clear();
  // Every cloud id counts, 10000 included.
  const int listed = Guarded([&] {
    for (CppSQLite3Query q = db_.Query("SELECT pkg_id FROM table_package where pkg_local_version "
                                       "> 0 and pkg_id >= 10000 ORDER BY pkg_id");
         !q.Eof(); q.NextRow()) {
      installed_ids.push_back(q.IntField(0));
    }
    return 1;
  });
  if (!listed) return 0;

  pugi::xml_document doc;
  if (!doc.load_buffer(xml.data(), xml.size())) return 0;
  const pugi::xml_node packages = doc.child("Idc").child("Packages");
  if (!packages) return 0;
  const pugi::xpath_node_set elements = packages.select_nodes("Package");
  if (elements.empty()) return 0;

  std::unordered_set<int> seen;
  std::unordered_set<int> queued;  // ids put in the update list
  const int imported = GuardedTransaction(db_, [&] {
    CppSQLite3Statement insert = db_.Prepare(std::string("INSERT INTO table_package (") +
                                             kPackageColumns + ", pkg_id) VALUES (" +
                                             "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
                                             "?, ?, ?, ?, ?, ?, ?, ?, ?)");
    std::string update_sql = "UPDATE table_package SET ";
    {
      std::string_view cols = kPackageColumns;
      bool first = true;
      while (!cols.empty()) {
        const size_t comma = cols.find(',');
        std::string_view col = cols.substr(0, comma);
        while (!col.empty() && col.front() == ' ') col.remove_prefix(1);
        update_sql += (first ? "" : ", ") + std::string(col);
        // The cloud learns a game's folder only from this server's reports: until then it lists
        // an empty LocalPath, which must not clear the folder the café already gave the game
        // (a download under way would lose where it writes, a seeded game its torrent).
        update_sql +=
            col == "pkg_local_path" ? " = COALESCE(NULLIF(?, ''), pkg_local_path)" : " = ?";
        first = false;
        if (comma == std::string_view::npos) break;
        cols.remove_prefix(comma + 1);
      }
    }
    update_sql += " where pkg_id = ?";
    CppSQLite3Statement update = db_.Prepare(update_sql);

    for (const pugi::xpath_node& element : elements) {
      const ListedPackage p = ReadPackage(element.node());
      if (p.local_version > 0 && !p.local_path.empty() && !p.steam_app_id.empty() &&
          p.game_type == kGameTypeSteam) {
        SyncSteamAppId(p);
      }
      seen.insert(p.id);

      // UPDATE when the row exists, else INSERT: the UPDATE's change count answers the question
      // the existence query would, without a statement of its own.
      try {
        BindPackage(update, p);
        if (update.Execute() == 0) {
          BindPackage(insert, p);
          insert.Execute();
        }
      } catch (const CppSQLite3Exception& e) {
        // One bad package does not stop the list (Execute has reset the statement); a database
        // that cannot be written at all does, or the list would count as imported.
        if (IsDatabaseWideError(e.Code())) throw;
        LogDatabaseError(e);
      }

      if (p.auto_update != 0 && p.version != p.local_version && p.match_only == 0 &&
          !IsLocalPackageId(p.id)) {
        update_ids.push_back(p.id);
        queued.insert(p.id);
      }
    }
    insert.Finalize();
    update.Finalize();
  });
  if (!imported) return 0;
  std::erase_if(installed_ids, [&](int id) { return queued.count(id) > 0; });

  const pugi::xml_node classes = doc.child("Idc").child("Classes");
  if (!classes) return 1;

  // Packages the complete list no longer names. Their folders stay on disk.
  std::vector<int> removed;
  const int compared = Guarded([&] {
    for (CppSQLite3Query q = db_.Query("SELECT pkg_id FROM table_package"); !q.Eof(); q.NextRow()) {
      const int id = q.IntField(0);
      if (!seen.count(id)) removed.push_back(id);
    }
    return 1;
  });
  if (!compared) return 0;
  if (!removed.empty()) {
    // The queue and the seeding are called with the catalogue released: the queue locks itself
    // before the catalogue, never after it.
    lock.unlock();
    if (CUpdateDatabase* updates = updates_.load()) updates->RemoveUpdates(removed);
    lock.lock();
    for (int id : removed) {
      Guarded([&] { db_.Execute(Format("DELETE FROM table_package WHERE pkg_id=%d", id)); });
    }
    lock.unlock();
    if (ISeedingControl* seeding = seeding_.load()) seeding->RemoveTorrents(removed);
    lock.lock();
  }

  return GuardedTransaction(db_, [&] {
    std::vector<std::string> stored;
    for (CppSQLite3Query q = db_.Query("select class_name from table_class"); !q.Eof();
         q.NextRow()) {
      stored.push_back(q.TextField(0));
    }
    int order = 0;
    for (const pugi::xml_node& c : classes.children("Class")) {
      const std::string name = c.attribute("Name").as_string("");
      const std::string icon_text = c.attribute("Icon").as_string("");
      const int date = ParseLeadingInt(c.attribute("UpdateDate").as_string(""));
      // A class whose name changed only in case is found under the name it is stored with and
      // takes the cloud's spelling, so it keeps matching its packages.
      auto match = std::find(stored.begin(), stored.end(), name);
      if (match == stored.end()) {
        match = std::find_if(stored.begin(), stored.end(),
                             [&](const std::string& s) { return EqualsIgnoreAsciiCase(s, name); });
      }
      const bool exists = match != stored.end();
      std::string key;
      if (exists) {
        key = *match;
        stored.erase(match);
      }
      const std::string icon = icon_text.empty() ? std::string() : DecodeBase64(icon_text);
      const void* icon_data = icon_text.empty() ? nullptr : icon.data();
      CppSQLite3Statement stmt;
      if (exists && date <= 0) {
        stmt = db_.Prepare(
            "update table_class set class_order = ?, class_name = ? where class_name = ?");
      } else if (exists) {
        stmt = db_.Prepare(
            "update table_class set class_icon = ?, class_icon_update_date = ?, class_order = ?, "
            "class_name = ? where class_name = ?");
      } else if (date <= 0) {
        stmt = db_.Prepare("insert into table_class (class_order, class_name) values (?, ?)");
      } else {
        stmt = db_.Prepare(
            "insert into table_class (class_icon, class_icon_update_date, class_order, class_name) "
            "values (?, ?, ?, ?)");
      }
      int k = 1;
      if (date > 0) {
        stmt.BindBlob(k++, icon_data, static_cast<int>(icon.size()));
        stmt.BindInt(k++, date);
      }
      stmt.BindInt(k++, order);
      stmt.BindText(k++, name);
      if (exists) stmt.BindText(k++, key);
      stmt.Execute();
      ++order;
    }
    for (const std::string& name : stored) {
      CppSQLite3Statement stmt = db_.Prepare("delete from table_class where class_name = ?");
      stmt.BindText(1, name);
      stmt.Execute();
    }
  });
}

}  // namespace corvane
