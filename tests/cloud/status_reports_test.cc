/*
 * CStatusReporter is tested here: it reads package and update rows, measures game folders on the
 * mapped game drive, and POSTs one-line JSON documents to /api/upgrade.php on the host named by
 * the café's server code. The fixture runs a local server whose upgrade route records each request
 * and answers with answer_. It maps drive E: to a temporary games folder and sets the account and
 * server code, then hands a fake host to the reporter so its notifications, refreshes and purges
 * can be counted. Separate tests cover the JSON writer, the answer check, folder sizing, and the
 * import of an older installation's databases.
 */
#include "cloud/status_reports.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "cloud/cloud_identity.h"
#include "cloud_test_env.h"
#include "host/settings.h"
#include "host/text_utils.h"
#include "platform/host_path.h"
#include "platform/ini_file.h"
#include "platform/system_info.h"
#include "store/cpp_sqlite3.h"
#include "store/package_database.h"
#include "store/update_database.h"
#include "support/package_rows.h"

namespace corvane::testing {
namespace {

using standin::HttpRequest;
using standin::HttpResponse;
namespace fs = std::filesystem;

// Records what the reports asked of the server.
class FakeReportHost : public IStatusReportHost {
 public:
  // This counter rises only after a report the server accepted, and never for unknown ids or
  // refused answers.
  void NotifyGameListChanged() override { ++notifications; }
  // Each call is kept as its own entry, so tests can check both how many purges happened and which
  // ids each one named.
  void PurgeTorrents(const std::vector<int>& ids) override { purged.push_back(ids); }
  void RequestRefresh() override { ++refreshes; }

  int notifications = 0;
  int refreshes = 0;
  std::vector<std::vector<int>> purged;
};

class StatusReportsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(games());
    // With E: mapped to games(), a stored path such as "E:\Shooter\Quake" resolves to
    // games()/Shooter/Quake.
    WritePrivateProfileString(kSectionDriveMap, "E", games().string(), ZizaVirazeIniPath());
    // answer_ is read when each request arrives, so a test can change it between reports.
    env_.server().Handle("POST", "/api/upgrade.php", [this](const HttpRequest& r) {
      log_.Add(r);
      return answer_;
    });
    // Any other route answers 404 but is still recorded, so a request sent to the wrong place
    // still shows in log_.size().
    env_.server().HandleAny([this](const HttpRequest& r) {
      log_.Add(r);
      return HttpResponse::Text(404, "no route");
    });
    env_.Start();
    AccountSettings account;
    account.user_name = "cafe-account";
    // The password contains a colon; the Basic header is expected to carry "user:pass" unescaped.
    account.password = "pa:ss";
    settings_.Set(account);
    settings_.SetGameDrive("E:");
    // This code picks the request host: with "cafe7", reports go to cafe7.vaz.test.
    identity_.SetServerCode("cafe7");
    fs::create_directories(env_ / "Data");
    ASSERT_EQ(packages_.OpenFile(env_ / "Data" / kPackageDbFile, settings_, 0), 1);
    // The update database is opened against the package database, and both opens must return 1.
    ASSERT_EQ(updates_.OpenFile(env_ / "Data" / kUpdateDbFile, packages_, 1), 1);
  }
  void TearDown() override {
    updates_.Close();
    packages_.Close();
  }

  fs::path games() const { return env_ / "games"; }

  void AddPackage(int id, const std::string& name, int local_version, int local_date,
                  const std::string& local_path) {
    // The IDC version is set equal to the local version, so each added game reads as up to date.
    PackageRow(id, name)
        .Class("Arcade")
        .LocalVersion(local_version)
        .IdcVersion(local_version)
        .LocalUpdateDate(local_date)
        .LocalPath(local_path)
        .InsertInto(packages_.Db());
  }

  // The bodies the endpoint received, in order.
  std::vector<std::string> Bodies() const {
    std::vector<std::string> bodies;
    for (const HttpRequest& r : log_.All()) bodies.push_back(r.body);
    return bodies;
  }

  CStatusReporter Reporter() {
    // A new reporter is built for each call over the fixture's databases, settings and identity.
    // It is given the fake host for its callbacks.
    return CStatusReporter(packages_, updates_, settings_, identity_, &host_);
  }

  CloudTestEnv env_;
  RequestLog log_;
  // By default the server answers 200 with a JSON body, which counts as an accepted report.
  HttpResponse answer_ = HttpResponse::Json(200, "{\"result\":1}");
  CAccountSettings settings_;
  CCloudIdentity identity_;
  CPackageDatabase packages_;
  CUpdateDatabase updates_;
  FakeReportHost host_;
};

TEST(CompactJsonTest, MembersInNameOrderNoBlanksUtf8AndLineFeed) {
  Json::Value v;
  v["type"] = "x";
  v["b"] = Json::Value(Json::nullValue);
  v["a"]["z"] = 1;
  v["a"]["y"] = "Zoë \"q\"\\";
  // Members are sorted by name at every level, with no blanks, and null is kept. "ë" goes out as
  // the raw UTF-8 bytes C3 AB, quotes and backslashes are escaped, and one line feed ends the
  // line.
  EXPECT_EQ(CompactJsonLine(v),
            "{\"a\":{\"y\":\"Zo\xC3\xAB \\\"q\\\"\\\\\",\"z\":1},\"b\":null,"
            "\"type\":\"x\"}\n");
}

TEST(ParsesAsJsonTest, OnlyOneWholeJsonValue) {
  struct Case {
    const char* text;
    bool parses;
  } cases[] = {
      {"{\"result\":1}", true},
      {"{\"result\":1}\n", true},
      {"[]", true},
      {"", false},
      {"<html><body>502 Bad Gateway</body></html>", false},
      {"{\"result\":1", false},  // cut mid-body
      {"{\"result\":1} trailing", false},
  };
  // Only a single whole JSON value passes. A trailing line feed is allowed, but trailing text, an
  // empty body or a cut body is not.
  for (const Case& c : cases) EXPECT_EQ(ParsesAsJson(c.text), c.parses) << c.text;
  // Nesting 10000 levels deep is refused.
  EXPECT_FALSE(ParsesAsJson(std::string(10000, '[') + std::string(10000, ']')));
}

// A folder of 3000 bytes beside torrent parking folders of every case, links to a big file
// and to a folder outside, and an unreadable folder.
TEST(FolderBytesTest, SkipsParkingFoldersAndNeverFollowsLinks) {
  TempDir tmp;
  const fs::path game = tmp / "game";
  WriteFile(game / "bin" / "a.dat", std::string(1000, 'a'));
  WriteFile(game / "b.dat", std::string(2000, 'b'));
  WriteFile(game / "__QX_TORRENT__" / "steamapps" / "big.dat", std::string(1 << 20, 's'));
  WriteFile(game / "sub" / "__qx_torrent__" / "x.dat", std::string(5000, 'x'));
  WriteFile(tmp / "outside" / "big.dat", std::string(1 << 20, 'o'));
  fs::create_symlink(tmp / "outside" / "big.dat", game / "link.dat");
  fs::create_directory_symlink(tmp / "outside", game / "linked_folder");
  // 3000 = 1000 (bin/a.dat) + 2000 (b.dat). The parking folders are skipped whatever their case
  // and however deep they sit, and neither link is followed.
  EXPECT_EQ(FolderBytes(game), 3000u);
  EXPECT_EQ(FolderBytes(tmp / "missing"), 0u);
  EXPECT_EQ(FolderBytes(game / "b.dat"), 0u);  // a file is no folder
}

TEST_F(StatusReportsTest, GamesChangedBodyIsTheDocumentByteForByte) {
  AddPackage(12345, "Dota", 3, 100, "E:\\MOBA\\Dota");
  WriteFile(games() / "MOBA" / "Dota" / "data.bin", std::string(2048, 'd'));
  // pkg_size_k is 2 because 2048 bytes / 1024 = 2.
  EXPECT_EQ(Reporter().GamesChangedBody({12345}),
            "{\"games\":[{\"pkg_id\":12345,\"pkg_local_update_date\":100,\"pkg_local_version\":3,"
            "\"pkg_size_k\":2}],\"type\":\"game_info_changed\"}\n");
}

TEST_F(StatusReportsTest, ReportGamesChangedOfUnknownIdsSendsNothing) {
  // Ids missing from the package database are skipped. With none left, the call still returns 1
  // but sends nothing and notifies nobody.
  EXPECT_EQ(Reporter().ReportGamesChanged({777, 778}), 1);
  EXPECT_EQ(log_.size(), 0u);
  EXPECT_EQ(host_.notifications, 0);
}

TEST_F(StatusReportsTest, ReportGamesChangedSendsOnlyExistingGamesWithCredentials) {
  AddPackage(10001, "Quake", 2, 1700000000, "E:\\Shooter\\Quake");
  AddPackage(10002, "Doom", 4, 1700000100, "E:\\Shooter\\Doom");
  WriteFile(games() / "Shooter" / "Quake" / "q.pak", std::string(3000, 'q'));
  WriteFile(games() / "Shooter" / "Quake" / "__QX_TORRENT__" / "s.bin", std::string(1 << 20, 's'));

  // Id 555 is unknown and left out, while the other games keep their order. Quake's 3000 bytes
  // give pkg_size_k 2 (truncated), since its 1 MiB parking folder is skipped, and Doom has no
  // folder, so it reports 0.
  EXPECT_EQ(Reporter().ReportGamesChanged({10001, 555, 10002}), 1);
  ASSERT_EQ(log_.size(), 1u);
  const HttpRequest r = log_.Last();
  EXPECT_EQ(r.host, "cafe7.vaz.test");
  EXPECT_EQ(r.QueryParam("type"), "update-status");
  EXPECT_EQ(r.QueryParam("machineid"), MachineId());
  // The credentials go as HTTP Basic over "user:password", so the colon inside the password is
  // sent unchanged.
  EXPECT_EQ(r.Header("Authorization"), "Basic " + Base64Encode("cafe-account:pa:ss"));
  EXPECT_EQ(r.body,
            "{\"games\":[{\"pkg_id\":10001,\"pkg_local_update_date\":1700000000,"
            "\"pkg_local_version\":2,\"pkg_size_k\":2},{\"pkg_id\":10002,"
            "\"pkg_local_update_date\":1700000100,\"pkg_local_version\":4,\"pkg_size_k\":0}],"
            "\"type\":\"game_info_changed\"}\n");
  EXPECT_EQ(host_.notifications, 1);
  // The log line joins ids and names with commas in the order they were reported.
  EXPECT_NE(env_.LogText().find("[report cloud] 10001,10002 Quake,Doom game info update"),
            std::string::npos);
}

TEST_F(StatusReportsTest, ReportGamesChangedFailsOnAnswersThatAreNotJson) {
  AddPackage(10001, "Quake", 2, 1700000000, "E:\\Shooter\\Quake");
  const HttpResponse answers[] = {
      HttpResponse::Text(200, "<html>maintenance</html>", "text/html"),
      HttpResponse::Json(200, ""),
      HttpResponse::Json(500, "{\"result\":1}"),  // an HTTP error gives no body
      HttpResponse::Json(200, "{\"result\":"),
  };
  for (const HttpResponse& answer : answers) {
    answer_ = answer;
    // An HTML page, an empty body, an HTTP error and a cut JSON body are each a failure (0).
    EXPECT_EQ(Reporter().ReportGamesChanged({10001}), 0) << answer.body;
  }
  // Each failed call made exactly one request, so nothing is retried.
  EXPECT_EQ(log_.size(), std::size(answers));
  EXPECT_EQ(host_.notifications, 0);
  EXPECT_NE(env_.LogText().find("[report cloud failed] 10001 Quake game info update"),
            std::string::npos);
}

// ---- the older installation's databases ----

class AllLocalDataTest : public StatusReportsTest {
 public:
  fs::path OldPackageDb() const { return env_ / "Data" / kOldPackageDbFile; }
  fs::path OldUpdateDb() const { return env_ / "Data" / kOldUpdateDbFile; }

  // rows is a literal SQL VALUES list; an empty string creates the table with no rows.
  void MakeOldUpdateDb(const std::string& rows) {
    CppSQLite3DB db;
    db.Open(OldUpdateDb().string());
    db.Execute(kOldUpdateTableSchema);
    if (!rows.empty()) db.Execute("INSERT INTO table_update VALUES " + rows);
  }

  void MakeOldPackageDb(const std::vector<PackageRow>& rows) {
    CppSQLite3DB db;
    db.Open(OldPackageDb().string());
    db.Execute(kOldPackageTableSchema);
    InsertPackageRows(db, rows);
  }

  // The sample café: two locally added games (one with both pictures, stored in other cases
  // than asked; one with an empty poster only), a downloaded cloud game, a cloud game only in
  // the older queue, and one neither downloaded nor queued.
  void MakeSampleCafe() {
    // Two rows for the older queue: 10002 with every column filled, and 10009 with zeros and
    // NULLs.
    MakeOldUpdateDb(
        "(10002, 11, 12, 2, 1, 3, 7, '1.5 MB/s', 10, 20, 'old error'), "
        "(10009, 0, 0, 1, 0, 0, 0, NULL, NULL, NULL, NULL)");
    // Games 5 and 6 are in class Local, and 10001 has a local version. 10002 is known only through
    // the older queue row above, and 10003 is neither downloaded nor queued.
    MakeOldPackageDb({
        PackageRow(5, "Mine")
            .Class("Local")
            .SizeK(7)
            .RunExe("mine.exe")
            .LocalVersion(1)
            .LocalUpdateDate(50)
            .LocalPath("E:\\Local\\Mine")
            .AutoUpdate(0)
            .MatchOnly(0)
            .Favorite(1),
        PackageRow(6, "Yours")
            .Class("Local")
            .SizeK(0)
            .RunExe("yours.exe")
            .LocalVersion(1)
            .LocalUpdateDate(60)
            .LocalPath("E:\\Local\\Yours")
            .AutoUpdate(0)
            .CmdParam("-x")
            .SaveData("Saves")
            .MatchOnly(0)
            .MatchFiles("")
            .Favorite(0),
        PackageRow(10001, "Quake")
            .Class("Shooter")
            .SizeK(900)
            .RunExe("quake.exe")
            .LocalVersion(2)
            .LocalUpdateDate(70)
            .LocalPath("E:\\Shooter\\Quake")
            .AutoUpdate(1)
            .CmdParam("+map e1m1")
            .SaveData("id1\\save")
            .MatchOnly(0)
            .MatchFiles("q.exe")
            .Favorite(0),
        PackageRow(10002, "Doom")
            .Class("Shooter")
            .SizeK(0)
            .RunExe("doom.exe")
            .LocalVersion(0)
            .LocalUpdateDate(0)
            .LocalPath("E:\\Shooter\\Doom")
            .AutoUpdate(1)
            .MatchOnly(1)
            .MatchFiles("doom.wad")
            .Favorite(0),
        PackageRow(10003, "Never")
            .Class("Shooter")
            .SizeK(0)
            .RunExe("never.exe")
            .LocalVersion(0)
            .LocalUpdateDate(0)
            .LocalPath("E:\\Shooter\\Never")
            .AutoUpdate(0)
            .MatchOnly(0)
            .Favorite(0),
    });
    // The icon is stored with an upper-case extension and the Yours poster with a capital letter,
    // which tests that the picture lookup ignores case. Yours' poster is empty.
    WriteFile(games() / "Local" / "Mine" / "menuloader.PNG", "PNGICON1");
    WriteFile(games() / "Local" / "Mine" / "poster.png", "POSTER");
    WriteFile(games() / "Local" / "Yours" / "Poster.png", "");
  }
};

TEST_F(AllLocalDataTest, SampleCafeSendsTheExpectedDocumentsByteForByte) {
  MakeSampleCafe();
  // Already queued here: stays, but waits again afterwards.
  updates_.Db().Execute(
      "INSERT INTO table_update (update_pkg_id, update_status) VALUES (10001, 1)");

  // A run whose single reports all succeed returns 1.
  EXPECT_EQ(Reporter().ReportAllLocalData(), 1);

  // One body is sent per game: locally added games first with "downloaded":null, then cloud games
  // with "local":null. Mine carries its icon and poster as PNG data URIs, while Yours carries
  // neither because its only picture is empty. 10003 is absent, since it is neither downloaded nor
  // queued.
  const std::vector<std::string> expected = {
      "{\"downloaded\":null,\"local\":[{\"pkg_auto_update\":0,\"pkg_cmd_param\":\"\","
      "\"pkg_favorite\":1,\"pkg_icon\":\"data:image/png;base64,UE5HSUNPTjE=\",\"pkg_id\":5,"
      "\"pkg_idc_class\":\"Local\",\"pkg_local_path\":\"E:\\\\Local\\\\Mine\","
      "\"pkg_local_update_date\":50,\"pkg_local_version\":1,\"pkg_match_files\":\"\","
      "\"pkg_match_only\":0,\"pkg_name\":\"Mine\",\"pkg_poster\":\"data:image/png;base64,"
      "UE9TVEVS\",\"pkg_run_exe\":\"mine.exe\",\"pkg_save_data\":\"\",\"pkg_size_k\":7}],"
      "\"type\":\"sync_all_games\"}\n",
      "{\"downloaded\":null,\"local\":[{\"pkg_auto_update\":0,\"pkg_cmd_param\":\"-x\","
      "\"pkg_favorite\":0,\"pkg_id\":6,\"pkg_idc_class\":\"Local\",\"pkg_local_path\":"
      "\"E:\\\\Local\\\\Yours\",\"pkg_local_update_date\":60,\"pkg_local_version\":1,"
      "\"pkg_match_files\":\"\",\"pkg_match_only\":0,\"pkg_name\":\"Yours\",\"pkg_run_exe\":"
      "\"yours.exe\",\"pkg_save_data\":\"Saves\",\"pkg_size_k\":0}],\"type\":\"sync_all_games\"}"
      "\n",
      "{\"downloaded\":[{\"pkg_auto_update\":1,\"pkg_cmd_param\":\"+map e1m1\",\"pkg_favorite\":0,"
      "\"pkg_id\":10001,\"pkg_idc_class\":\"Shooter\",\"pkg_local_path\":"
      "\"E:\\\\Shooter\\\\Quake\",\"pkg_local_update_date\":70,\"pkg_local_version\":2,"
      "\"pkg_match_files\":\"q.exe\",\"pkg_match_only\":0,\"pkg_name\":\"Quake\",\"pkg_run_exe\":"
      "\"quake.exe\",\"pkg_save_data\":\"id1\\\\save\",\"pkg_size_k\":900}],\"local\":null,"
      "\"type\":\"sync_all_games\"}\n",
      "{\"downloaded\":[{\"pkg_auto_update\":1,\"pkg_cmd_param\":\"\",\"pkg_favorite\":0,"
      "\"pkg_id\":10002,\"pkg_idc_class\":\"Shooter\",\"pkg_local_path\":"
      "\"E:\\\\Shooter\\\\Doom\",\"pkg_local_update_date\":0,\"pkg_local_version\":0,"
      "\"pkg_match_files\":\"doom.wad\",\"pkg_match_only\":1,\"pkg_name\":\"Doom\","
      "\"pkg_run_exe\":\"doom.exe\",\"pkg_save_data\":\"\",\"pkg_size_k\":0}],\"local\":null,"
      "\"type\":\"sync_all_games\"}\n",
  };
  EXPECT_EQ(Bodies(), expected);

  // The older queue arrived waiting (its row in state 2 too); everything queued waits.
  CppSQLite3Query q = updates_.Db().Query(
      "SELECT update_pkg_id, update_status, update_method, update_priority, update_version, "
      "update_error_message FROM table_update ORDER BY update_pkg_id");
  std::vector<std::string> rows;
  for (; !q.Eof(); q.NextRow()) {
    rows.push_back(std::to_string(q.IntField(0)) + " " + std::to_string(q.IntField(1)) + " " +
                   std::to_string(q.IntField(2)) + " " + std::to_string(q.IntField(3)) + " " +
                   std::to_string(q.IntField(4)) + " " + q.TextField(5));
  }
  q.Finalize();
  EXPECT_EQ(rows, (std::vector<std::string>{"10001 0 0 0 0 ", "10002 0 1 3 7 old error",
                                            "10009 0 0 0 0 "}));
  // One purge names every queued id, in ascending order.
  ASSERT_EQ(host_.purged.size(), 1u);
  EXPECT_EQ(host_.purged[0], (std::vector<int>{10001, 10002, 10009}));
  // The refresh request and the game-list notification each come once, for the whole run.
  EXPECT_EQ(host_.refreshes, 1);
  EXPECT_EQ(host_.notifications, 1);
  const std::string log = env_.LogText();
  EXPECT_NE(log.find("[report cloud succeed][5][Mine] update local data to cloud"),
            std::string::npos);
  EXPECT_NE(log.find("[report cloud succeed][10002][Doom] update local data to cloud"),
            std::string::npos);
  EXPECT_NE(log.find("[report cloud] update all local data to cloud"), std::string::npos);
}

TEST_F(AllLocalDataTest, FailedSingleReportsAreLoggedAndTheRunGoesOn) {
  MakeSampleCafe();
  answer_ = HttpResponse::Text(200, "<html>busy</html>", "text/html");
  EXPECT_EQ(Reporter().ReportAllLocalData(), 1);
  // Each of the four games is still sent, so one refused answer does not stop the run, which still
  // returns 1.
  EXPECT_EQ(log_.size(), 4u);
  const std::string log = env_.LogText();
  EXPECT_NE(log.find("[report cloud failed][6][Yours] update local data to cloud"),
            std::string::npos);
  EXPECT_NE(log.find("[report cloud failed][10001][Quake] update local data to cloud"),
            std::string::npos);
  EXPECT_EQ(host_.refreshes, 1);
}

TEST_F(AllLocalDataTest, MissingOrBrokenOlderFilesEndTheRunWithNothingSent) {
  struct Case {
    const char* name;
    std::function<void(AllLocalDataTest&)> prepare;
    const char* log_line;
  } cases[] = {
      {"no Update.db", [](AllLocalDataTest& t) { t.MakeOldPackageDb({}); },
       "[report cloud failed] data\\update.db not found"},
      {"no Package.db", [](AllLocalDataTest& t) { t.MakeOldUpdateDb(""); },
       "[report cloud failed] data\\package.db not found"},
      {"Update.db without its table",
       [](AllLocalDataTest& t) {
         // The update database exists but lacks table_update, so the query fails and the database
         // error is logged.
         t.MakeOldPackageDb({});
         CppSQLite3DB db;
         db.Open(t.OldUpdateDb().string());
         db.Execute("CREATE TABLE other (x INTEGER)");
       },
       "*** Error ***"},
      {"Package.db not a database",
       [](AllLocalDataTest& t) {
         t.MakeOldUpdateDb("(10002, 0, 0, 2, 0, 0, 0, NULL, NULL, NULL, NULL)");
         // Four kilobytes of 'z' is not an SQLite file.
         WriteFile(t.OldPackageDb(), std::string(4096, 'z'));
       },
       "*** Error ***"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both older files are removed first, so each case starts with only what its prepare step
    // makes.
    fs::remove(OldPackageDb());
    fs::remove(OldUpdateDb());
    c.prepare(*this);
    EXPECT_EQ(Reporter().ReportAllLocalData(), 0);
    EXPECT_EQ(log_.size(), 0u);
    EXPECT_NE(env_.LogText().find(c.log_line), std::string::npos);
  }
  // A run that ends early requests no refresh, purges nothing and sends no notification.
  EXPECT_EQ(host_.refreshes, 0);
  EXPECT_TRUE(host_.purged.empty());
  EXPECT_EQ(host_.notifications, 0);
}

}  // namespace
}  // namespace corvane::testing
