// BuildMenuScript and its picture pass against a vaz-standin process on loopback: what is
// requested, what lands in the menu folder and the Language folder, and what is logged.
#include "menu/menu_script.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "host/text_utils.h"
#include "menu/picture_cache.h"
#include "menu/picture_session.h"
#include "menu_test_env.h"
#include "platform/registry_store.h"
#include "support/log_reader.h"
#include "support/temp_dir.h"

namespace corvane {
namespace {

using testing::MenuStandin;
using testing::MenuTestEnv;
using testing::ReadFile;
using testing::WriteFile;

// Exact bytes every written script must end with, CRLF line endings included.
constexpr char kLocalBlock[] =
    "var theLocalParams = {\r\n"
    "   \"enable_proxy\" : 0,\r\n"
    "   \"server_ip\" : \"CAFE-SRV\"\r\n"
    "}\r\n";

// Every picture of the sample menu on a first run, in the order they are fetched, with the
// script's own line where it falls.
const std::vector<std::string> kFirstRunLines = {
    "Download config picture [cafe_info_cafe_login]",
    "Download config picture [cafe_info_cafe_background]",
    "Download config picture [cafe_info_cafe_logo]",
    "Download ovela.js to 1700000001",
    "Download poster [10001]",
    "Download icon [10001]",
    "Download poster [10002]",
    "Download icon [10002]",
    "Download poster [10003]",
    "Download icon [10003]",
    "Download member group icon [1]",
    "Download member group icon [3]",
    "Download news picture [31]",
    "Download news picture [32]",
    "Download product picture [cola-05]",
    "Download product picture [000]",
    "Download product group icon [41]",
};

// The search resumes one character after each match, so overlaps count: Count("aaa", "aa") is 2.
size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Every file below `folder` with its bytes.
std::map<std::string, std::string> Snapshot(const std::filesystem::path& folder) {
  // A missing folder gives an empty map, so a before/after comparison still works when nothing was
  // written yet.
  std::map<std::string, std::string> files;
  if (!std::filesystem::exists(folder)) return files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) {
      // Keys are paths relative to folder, so snapshots of the same folder taken at different
      // times compare entry by entry.
      files[std::filesystem::relative(entry.path(), folder).string()] = ReadFile(entry.path());
    }
  }
  return files;
}

class MenuScriptTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { standin_ = new MenuStandin(); }
  static void TearDownTestSuite() {
    delete standin_;
    standin_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(standin_->ok()) << "vaz-standin did not start";
    // A fresh environment per test; packages, folders and files of one test do not reach the next.
    env_ = std::make_unique<MenuTestEnv>(*standin_);
  }
  void TearDown() override { env_.reset(); }

  // The stamp the latest script request carried, and how many script requests came.
  std::string LastStampSent() { return env_->MenuState()["last_script_stamp"].asString(); }
  int64_t ScriptRequests() { return env_->MenuState()["script_requests"].asInt64(); }

  static MenuStandin* standin_;
  std::unique_ptr<MenuTestEnv> env_;
};

MenuStandin* MenuScriptTest::standin_ = nullptr;

TEST_F(MenuScriptTest, NothingIsRequestedWithoutADownloadedMenuPackage) {
  // ovela_id 0 leaves the café's identity as it is; any other value overwrites it before the run.
  struct Case {
    const char* name;
    int local_version;
    int ovela_id;
    int expected;
  } cases[] = {
      {nullptr, 0, 0, 0},         // no package at all
      {"Lumora", 0, 0, 0},        // listed, never downloaded
      {"Lumora Extra", 3, 0, 0},  // another name
      {"lumora", 2, -1, 0},       // downloaded, but the café has no configuration yet
      {"LUMORA", 2, 0, 1},        // the name ignores case
  };
  // Each case adds its package under a fresh cloud id, as the trailing comment explains for local
  // packages.
  int next_id = 50001;  // cloud ids: local packages always count as downloaded
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name ? c.name : "(none)");
    // Rebuilt per case so a package from an earlier case cannot satisfy a later one.
    env_.reset();
    env_ = std::make_unique<MenuTestEnv>(*standin_);
    if (c.name) env_->AddPackage(next_id++, c.name, c.local_version);
    if (c.ovela_id != 0) {
      CloudIdentity identity = env_->identity().Get();
      identity.ovela_id = c.ovela_id;
      env_->identity().Set(identity);
    }
    const int64_t scripts = ScriptRequests();
    const int64_t pictures = env_->PictureRequests();
    EXPECT_EQ(env_->builder().BuildMenuScript(false), c.expected);
    EXPECT_EQ(ScriptRequests() - scripts, c.expected);
    // 16 because kFirstRunLines has 17 lines and one of them is the script download, not a
    // picture.
    EXPECT_EQ(env_->PictureRequests() - pictures, c.expected ? 16 : 0);
    EXPECT_EQ(std::filesystem::exists(env_->Script()), c.expected == 1);
  }
}

TEST_F(MenuScriptTest, FirstRunFetchesEveryPictureInOrderAndWritesEachFile) {
  env_->AddPackage(50007, "Lumora", 1);
  ASSERT_EQ(env_->builder().BuildMenuScript(false), 1);
  // No script existed before, so the request carried 0.
  EXPECT_EQ(LastStampSent(), "0");
  EXPECT_EQ(env_->Activity(), kFirstRunLines);

  struct File {
    std::filesystem::path path;
    bool present;
  } files[] = {
      {env_->Poster("cafe_info_cafe_login.jpg"), true},
      {env_->Poster("cafe_info_cafe_background.jpg"), true},
      {env_->Poster("cafe_info_cafe_logo.png"), true},  // the logo alone is a PNG
      {env_->Poster("cafe_info_cafe_logo.jpg"), false},
      {env_->Poster("10001.jpg"), true},
      {env_->Icon("10001.png"), true},
      {env_->Poster("10003.jpg"), true},
      {env_->Icon("10003.png"), true},
      {env_->Icon("mg-1.png"), true},
      {env_->Icon("mg-2.png"), false},  // has no icon
      {env_->Icon("mg-3.png"), true},
      {env_->Poster("ns-31.jpg"), true},
      {env_->Poster("ns-32.jpg"), true},
      {env_->Poster("cola-05.jpg"), true},
      {env_->Poster("000.jpg"), true},  // the product without an id
      {env_->Poster("chips_2.jpg"), false},
      {env_->Icon("pg-41.png"), true},
      {env_->Icon("pg--1.png"), false},  // negative group id
      {env_->Icon("pg-42.png"), false},
  };
  for (const File& f : files) {
    EXPECT_EQ(std::filesystem::exists(f.path), f.present) << f.path;
    if (f.present) {
      // Even files saved as .jpg must begin with the PNG signature, so this checks the bytes
      // written, not the format the name suggests.
      EXPECT_EQ(ReadFile(f.path).substr(0, 4), "\x89PNG") << f.path;
    }
  }
  // Nothing half-written stays behind.
  for (const auto& [name, bytes] : Snapshot(env_->Root())) {
    EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
    EXPECT_EQ(name.find(".new"), std::string::npos) << name;
  }
}

TEST_F(MenuScriptTest, StampsDecideWhatIsDownloaded) {
  env_->AddPackage(50007, "Lumora", 1);
  ASSERT_EQ(env_->builder().BuildMenuScript(false), 1);
  // Called only to discard the first run's lines, so the checks below see the next run alone.
  env_->Activity();

  // Unforced with the current stamp: not modified, and every file is there.
  int64_t pictures = env_->PictureRequests();
  ASSERT_EQ(env_->builder().BuildMenuScript(false), 1);
  EXPECT_EQ(LastStampSent(), "1700000001");
  EXPECT_EQ(env_->Activity(), std::vector<std::string>{"Skip download ovela.js, not modified"});
  EXPECT_EQ(env_->PictureRequests(), pictures);

  // An unchanged game whose icon went missing: the icon alone.
  std::filesystem::remove(env_->Icon("10002.png"));
  std::filesystem::remove(env_->Icon("mg-2.png"));  // never there; has no icon
  ASSERT_EQ(env_->builder().BuildMenuScript(false), 1);
  EXPECT_EQ(env_->Activity(), (std::vector<std::string>{"Skip download ovela.js, not modified",
                                                        "Download icon [10002]"}));
  EXPECT_TRUE(std::filesystem::exists(env_->Icon("10002.png")));
  EXPECT_FALSE(std::filesystem::exists(env_->Icon("mg-2.png")));

  // Forced: asks with 0 and logs the download, though nothing changed.
  ASSERT_EQ(env_->builder().BuildMenuScript(true), 1);
  EXPECT_EQ(LastStampSent(), "0");
  EXPECT_EQ(env_->Activity(), std::vector<std::string>{"Download ovela.js to 1700000001"});

  // A new stamp with one changed entry of each kind: only those pictures.
  env_->Menu(R"({"bump": true,
      "entry": {"var": "theGames", "index": 1, "member": "pkg_update_time", "value": 9}})");
  env_->Menu(R"({"entry": {"var": "theProductList", "index": 0, "member": "product_update",
                            "value": 99}})");
  env_->Menu(R"({"entry": {"var": "theMemberGroup", "index": 1, "member": "member_group_update",
                            "value": 99}})");  // changed, but has no icon
  env_->Menu(R"({"set": {"theSettings": {"cafe_info_cafe_login_update": 11,
      "cafe_info_cafe_background_update": 12, "cafe_info_cafe_logo_update": 14}}})");
  ASSERT_EQ(env_->builder().BuildMenuScript(false), 1);
  // The request still carries the old stamp; the new one appears only in the log line of the
  // download.
  EXPECT_EQ(LastStampSent(), "1700000001");
  // Config pictures are fetched before the script line and the others after it, as in
  // kFirstRunLines.
  EXPECT_EQ(env_->Activity(), (std::vector<std::string>{
                                  "Download config picture [cafe_info_cafe_logo]",
                                  "Download ovela.js to 1700000002",
                                  "Download poster [10002]",
                                  "Download icon [10002]",
                                  "Download product picture [cola-05]",
                              }));
}

TEST_F(MenuScriptTest, OnlyTheFirstOldEntryOfAnIdCounts) {
  env_->AddPackage(50007, "Lumora", 1);
  // Every other picture source is nulled, so only the two duplicate game entries can cause
  // fetches.
  env_->Menu(R"({"set": {"theGames": [{"pkg_id": 10001, "pkg_update_time": 1},
                                       {"pkg_id": 10001, "pkg_update_time": 2}],
                          "theSettings": null, "theMemberGroup": null, "theCafeNews": null,
                          "theProductGroupList": null, "theProductList": null}})");
  ASSERT_EQ(env_->builder().BuildMenuScript(false), 1);
  env_->Activity();
  // The stamp of the second old entry, not of the first: changed.
  env_->Menu(R"({"bump": true, "set": {"theGames": [{"pkg_id": 10001, "pkg_update_time": 2}]}})");
  ASSERT_EQ(env_->builder().BuildMenuScript(false), 1);
  EXPECT_EQ(env_->Activity(),
            (std::vector<std::string>{"Download ovela.js to 1700000002", "Download poster [10001]",
                                      "Download icon [10001]"}));
  // Now the first old entry has stamp 2: unchanged.
  env_->Menu(R"({"bump": true})");
  ASSERT_EQ(env_->builder().BuildMenuScript(false), 1);
  EXPECT_EQ(env_->Activity(), std::vector<std::string>{"Download ovela.js to 1700000003"});
}

TEST_F(MenuScriptTest, PicturesOfARunShareOneConnection) {
  env_->AddPackage(50007, "Lumora", 1);
  // The first run puts the folders and the café identity in place before the session is used
  // directly.
  ASSERT_EQ(env_->builder().BuildMenuScript(false), 1);  // folders and identity in place
  const CloudIdentity cafe = standin_->Cafe();
  CPictureSession session;
  // 10001 appears twice, so a repeated picture must also reuse the connection.
  for (int game : {10001, 10002, 10003, 10001}) {
    const std::string url = "https://" + cafe.server_code +
                            ".vaz.test/api/clientapi.php?type=icon&id=" + std::to_string(game) +
                            "&ovela_id=" + std::to_string(cafe.ovela_id) +
                            "&pc_name=corvaneserver&t=" + std::to_string(cafe.t) +
                            "&sid=" + cafe.sid;
    // Fetch returns the number of bytes written, so a value above 0 means a file arrived.
    EXPECT_GT(session.Fetch(url, env_->dir() / ("icon-" + std::to_string(game))), 0u) << game;
  }
  // An error answer is read to its end, so the connection stays for the next picture.
  const std::string missing =
      "https://" + cafe.server_code +
      ".vaz.test/api/clientapi.php?type=icon&id=5&ovela_id=" + std::to_string(cafe.ovela_id) +
      "&t=" + std::to_string(cafe.t) + "&sid=" + cafe.sid;
  // The error answer yields 0 and leaves no file behind.
  EXPECT_EQ(session.Fetch(missing, env_->dir() / "missing"), 0u);
  EXPECT_FALSE(std::filesystem::exists(env_->dir() / "missing"));
  // Builds a good URL from the prefix of missing up to "id=5", so this request follows the error
  // on the same session.
  EXPECT_GT(session.Fetch(missing.substr(0, missing.find("id=5")) +
                              "id=10002&ovela_id=" + std::to_string(cafe.ovela_id) +
                              "&t=" + std::to_string(cafe.t) + "&sid=" + cafe.sid,
                          env_->dir() / "again"),
            0u);
  // Six fetches, one of them answered with an error, over a single connection.
  EXPECT_EQ(session.ConnectionsOpened(), 1);
}

TEST_F(MenuScriptTest, AnotherCafesScriptCountsAsNoOldState) {
  struct Case {
    const char* cafe_id;
    size_t expected_lines;
  } cases[] = {
      {"42", 1},                       // this café: not modified, nothing fetched
      {"999", kFirstRunLines.size()},  // another café: asked with 0, every picture again
      {"\"42\"", 1},                   // the id as decimal text is the same café
  };
  env_->AddPackage(50007, "Lumora", 1);
  ASSERT_EQ(standin_->Cafe().ovela_id, 42);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cafe_id);
    // A forced run first writes a fresh script, so the edit of one case never carries into the
    // next.
    ASSERT_EQ(env_->builder().BuildMenuScript(true), 1);
    env_->Activity();
    std::string script = ReadFile(env_->Script());
    const std::string own = "\"id\":42,";
    ASSERT_NE(script.find(own), std::string::npos);
    // Only the café id in the stored script changes; its stamps stay as they were.
    script.replace(script.find(own), own.size(), std::string("\"id\":") + c.cafe_id + ",");
    WriteFile(env_->Script(), script);

    ASSERT_EQ(env_->builder().BuildMenuScript(false), 1);
    EXPECT_EQ(env_->Activity().size(), c.expected_lines);
    // A script seen as no old state is asked for with 0, as on a first run.
    EXPECT_EQ(LastStampSent(), c.expected_lines == 1 ? "1700000001" : "0");
  }
}

TEST_F(MenuScriptTest, LocalBlockIsAppendedOnceWithCrLf) {
  env_->AddPackage(50007, "Lumora", 1);
  struct Step {
    const char* what;
    const char* failures;  // switches of the stand-in during the run
    bool force;
  } steps[] = {
      {"first download", R"({})", false},
      {"not modified", R"({})", false},
      {"forced download", R"({})", true},
      {"refused download", R"({"refuse_account": true})", true},
      {"empty answer", R"({"empty_answers": true})", true},
      {"wrong digest", R"({"wrong_md5": true})", true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    ASSERT_FALSE(HttpPostJson("https://cp.vaz.test/standin/failures", step.failures).body.empty());
    const int result = env_->builder().BuildMenuScript(step.force);
    // The reset comes before any check of this step, so a failing check cannot leave the switches
    // on for the later steps.
    ASSERT_FALSE(HttpPostJson("https://cp.vaz.test/standin/failures",
                              R"({"refuse_account": false, "empty_answers": false,
                                  "wrong_md5": false})")
                     .body.empty());
    EXPECT_EQ(result, 1);  // a failed download leaves the old script, which is processed
    const std::string script = ReadFile(env_->Script());
    // Exactly once, even on steps where the old script is processed again instead of being
    // replaced.
    EXPECT_EQ(Count(script, "var theLocalParams"), 1u);
    ASSERT_GE(script.size(), std::strlen(kLocalBlock));
    EXPECT_EQ(script.substr(script.size() - std::strlen(kLocalBlock)), kLocalBlock);
    // The file does not start with theCafe: the cloud's own text comes first, and the check below
    // finds its LF line end before theCafe.
    EXPECT_EQ(script.rfind("var theCafe", 0), std::string::npos);  // the cloud's text first
    EXPECT_NE(script.find("// Lumora menu data\nvar theCafe = "), std::string::npos);
  }
}

TEST_F(MenuScriptTest, LanguageFileSkipsBracketNamesAndEscapesLineBreaks) {
  env_->AddPackage(50007, "Lumora", 1);
  env_->Menu(R"({"set": {"theLangStrings": {"Stop": "Stop", "Start": "Start now",
      "[Info] Author": "x", "Two lines": "first\r\nsecond\nthird", "Count": 3,
      "Evil\r\n[Language]": "y"}}})");
  ASSERT_EQ(env_->builder().BuildMenuScript(false), 1);
  const std::filesystem::path folder = env_->dir() / "Language";
  // A BOM and a fixed [Info] header come first, then keys in sorted order; the bracketed name and
  // the name carrying a line break are absent, a number is written as 3, and line breaks inside a
  // value become the literal texts \r and \n.
  EXPECT_EQ(ReadFile(folder / "enu.ini"),
            "\xEF\xBB\xBF[Info]\r\nAuthor=Quintaro\r\nEmail=support@corvane.net\r\n"
            "Translators=Quintaro\r\nLanguage=English\r\n\r\n[Language]\r\n"
            "Count=3\r\nStart=Start now\r\nStop=Stop\r\nTwo lines=first\\r\\nsecond\\nthird\r\n");
  // Language.ini selects the written file's language, ENU.
  EXPECT_EQ(GetPrivateProfileString("Settings", "Language", "", folder / "Language.ini"), "ENU");

  // Without theLangStrings the file of the last run stays.
  env_->Menu(R"({"bump": true, "set": {"theLangStrings": null}})");
  ASSERT_EQ(env_->builder().BuildMenuScript(false), 1);
  EXPECT_NE(ReadFile(folder / "enu.ini").find("Stop=Stop"), std::string::npos);
}

TEST_F(MenuScriptTest, GameFixFilesGoOnEveryRunAndTheBatchOnlyWhenAsked) {
  env_->AddPackage(50007, "Lumora", 1);
  const std::filesystem::path folder = env_->dir().path();
  // Batch path in quotes, stdout to GameFix.log, stderr to GameFix.err.log; the same line goes to
  // the runner.
  const std::string command_line = "\"" + (folder / "GameFix.bat").string() + "\" 1> \"" +
                                   (folder / "GameFix.log").string() + "\" 2>\"" +
                                   (folder / "GameFix.err.log").string() + "\"";
  EXPECT_EQ(GameFixCommandLine(folder), command_line);
  struct Case {
    const char* what;
    const char* game_fix;  // theGameFix of the script
    bool run_game_fix;
    bool written;
  } cases[] = {
      {"not asked", R"({"cmd_server": "echo one\n"})", false, false},
      {"asked", R"({"cmd_server": "echo two\n"})", true, true},
      {"asked, no text", R"({"cmd_server": 5})", true, false},
      {"asked, no block", "null", true, false},
  };
  // Counts the runner lines expected so far; the runner keeps lines across cases.
  size_t sent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Stale files before each case show what each run removes.
    for (const char* name : {"GameFix.bat", "GameFix.log", "GameFix.err.log"}) {
      WriteFile(folder / name, "old output");
    }
    env_->Menu(std::string(R"({"set": {"theGameFix": )") + c.game_fix + "}}");
    ASSERT_EQ(env_->builder().BuildMenuScript(true, c.run_game_fix), 1);
    // Both logs are removed on every run, asked or not.
    EXPECT_FALSE(std::filesystem::exists(folder / "GameFix.log"));
    EXPECT_FALSE(std::filesystem::exists(folder / "GameFix.err.log"));
    // The batch exists only when it was asked for and cmd_server is text; the stale copy is gone
    // in every other case.
    EXPECT_EQ(std::filesystem::exists(folder / "GameFix.bat"), c.written);
    const std::vector<std::string> lines = env_->Activity();
    const bool logged = std::find(lines.begin(), lines.end(), "Run GameFix.bat") != lines.end();
    EXPECT_EQ(logged, c.written);
    if (c.written) {
      EXPECT_EQ(ReadFile(folder / "GameFix.bat"), "echo two\n");
      ++sent;
      // Exactly one line per written batch, and the last one is this case's command line.
      ASSERT_EQ(env_->runner().Lines().size(), sent);
      EXPECT_EQ(env_->runner().Lines().back(), command_line);
    }
    EXPECT_EQ(env_->runner().Lines().size(), sent);
  }
}

TEST_F(MenuScriptTest, UnusableProductIdsAreRefusedAndNothingLeavesTheMenuRoot) {
  env_->AddPackage(50007, "Lumora", 1);
  // A path escape, a space, query characters, an empty id and one usable id; only the last may be
  // fetched.
  env_->Menu(R"({"set": {"theProductList": [
      {"product_id": "../../x", "product_update": 1, "product_has_image": 1},
      {"product_id": "a b", "product_update": 1, "product_has_image": 1},
      {"product_id": "a&id=1", "product_update": 1, "product_has_image": 1},
      {"product_id": "", "product_update": 1, "product_has_image": 1},
      {"product_id": "ok_1-A", "product_update": 1, "product_has_image": 1}]}})");
  // Files already present anywhere in the temporary folder are ignored by the check at the end.
  const auto outside_before = Snapshot(env_->dir().path());
  ASSERT_EQ(env_->builder().BuildMenuScript(false), 1);
  std::vector<std::string> products;
  for (const std::string& line : env_->Activity()) {
    if (line.rfind("Download product picture", 0) == 0) products.push_back(line);
  }
  EXPECT_EQ(products, std::vector<std::string>{"Download product picture [ok_1-A]"});
  EXPECT_TRUE(std::filesystem::exists(env_->Poster("ok_1-A.jpg")));
  // Refused ids still appear in the log, in brackets.
  const std::string log = testing::ReadLogFiles(env_->dir().path());
  EXPECT_NE(log.find("[../../x]"), std::string::npos);
  EXPECT_NE(log.find("[a b]"), std::string::npos);
  // Whatever was written lies below the menu root, the Language folder, Data or Log.
  for (const auto& [name, bytes] : Snapshot(env_->dir().path())) {
    if (outside_before.count(name)) continue;
    // Any new file must lie below one of these four prefixes; anything else is a write outside the
    // menu root.
    const bool allowed = name.rfind("drive_e/Menu/Lumora/html/", 0) == 0 ||
                         name.rfind("Language/", 0) == 0 || name.rfind("Log/", 0) == 0 ||
                         name.rfind("Data/", 0) == 0;
    EXPECT_TRUE(allowed) << name;
  }
}

TEST_F(MenuScriptTest, FailedPictureAnswersNeverReplaceAPicture) {
  env_->AddPackage(50007, "Lumora", 1);
  ASSERT_EQ(env_->builder().BuildMenuScript(false), 1);
  // Only the html folder is compared, since the script under js changes on the next run.
  const auto before = Snapshot(env_->Root() / "html");
  env_->Activity();

  // Changed entries whose answers are empty or an error page.
  env_->Menu(R"({"bump": true, "picture_failures": {"poster:10001": "empty",
      "icon:10001": "error500", "product:cola-05": "empty", "config:cafe_info_cafe_logo":
      "error500"}})");
  env_->Menu(R"({"entry": {"var": "theGames", "index": 0, "member": "pkg_update_time",
                            "value": 5}})");
  env_->Menu(R"({"entry": {"var": "theProductList", "index": 0, "member": "product_update",
                            "value": 5}})");
  // Only the logo's stamp moves (14 to 99); login and background keep 11 and 12.
  env_->Menu(R"({"set": {"theSettings": {"cafe_info_cafe_login_update": 11,
      "cafe_info_cafe_background_update": 12, "cafe_info_cafe_logo_update": 99}}})");
  ASSERT_EQ(env_->builder().BuildMenuScript(false), 1);
  // Logged whether or not the download worked.
  EXPECT_EQ(env_->Activity(), (std::vector<std::string>{
                                  "Download config picture [cafe_info_cafe_logo]",
                                  "Download ovela.js to 1700000002",
                                  "Download poster [10001]",
                                  "Download icon [10001]",
                                  "Download product picture [cola-05]",
                              }));
  const auto after = Snapshot(env_->Root() / "html");
  // Each failed picture keeps the bytes of the first run.
  for (const char* name : {"posters/10001.jpg", "icons/10001.png", "posters/cola-05.jpg",
                           "posters/cafe_info_cafe_logo.png"}) {
    ASSERT_TRUE(before.count(name)) << name;
    ASSERT_TRUE(after.count(name)) << name;
    EXPECT_EQ(after.at(name), before.at(name)) << name;
  }
  // The new ovela.js is the one file allowed to differ; no picture file may appear.
  for (const auto& [name, bytes] : after) {
    if (name == "js/ovela.js") continue;
    EXPECT_TRUE(before.count(name)) << "new file " << name;
  }

  // A picture that never arrived is fetched again while its file is missing.
  std::filesystem::remove(env_->Poster("10001.jpg"));
  ASSERT_EQ(env_->builder().BuildMenuScript(false), 1);
  EXPECT_FALSE(std::filesystem::exists(env_->Poster("10001.jpg")));
  // An empty mode clears the failure; the Activity call then discards the failing run's lines.
  env_->Menu(R"({"picture_failures": {"poster:10001": ""}})");
  env_->Activity();
  ASSERT_EQ(env_->builder().BuildMenuScript(false), 1);
  // Only the missing poster is fetched; the stamps say nothing changed.
  EXPECT_EQ(env_->Activity(), (std::vector<std::string>{"Skip download ovela.js, not modified",
                                                        "Download poster [10001]"}));
  EXPECT_TRUE(std::filesystem::exists(env_->Poster("10001.jpg")));
}

TEST_F(MenuScriptTest, BadScriptsNeverCostTheOldScriptOrAPicture) {
  // A valid theCafe, so the later cases fail only in theGames or in size.
  const std::string cafe = R"(var theCafe = {"id": 42, "ovela_js_update_time": 5};)";
  struct Case {
    const char* what;
    std::string script;
  } cases[] = {
      {"no theCafe", "var theGames = [];\n"},
      {"theCafe not JSON", "var theCafe = {id: 42,,};\nvar theGames = [];\n"},
      {"theCafe an array", "var theCafe = [42];\nvar theGames = [];\n"},
      {"theGames a number", cafe + "\nvar theGames = 7;\nvar theOther = [1];\n"},
      {"no theGames", cafe + "\n"},
      {"50 MB", cafe + "\nvar theGames = [];\n" + std::string(50 * 1024 * 1024, '/')},
  };
  env_->AddPackage(50007, "Lumora", 1);
  ASSERT_EQ(env_->builder().BuildMenuScript(false), 1);
  // The whole root is compared, so the script and every picture must stay byte for byte.
  const auto before = Snapshot(env_->Root());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Json::Value body;
    body["script"] = c.script;
    env_->Menu(Json::FastWriter().write(body));
    env_->Activity();
    // The old script is processed as after a failed download.
    EXPECT_EQ(env_->builder().BuildMenuScript(true), 1);
    // The logged stamp is still 1700000001, even in cases whose bad text carries 5.
    EXPECT_EQ(env_->Activity().front(), "Download ovela.js to 1700000001");
    EXPECT_EQ(Snapshot(env_->Root()), before);
  }
  EXPECT_NE(testing::ReadLogFiles(env_->dir().path()).find("the old script stays"),
            std::string::npos);

  // Without an old script the run ends at once.
  std::filesystem::remove(env_->Script());
  env_->Menu(R"({"script": "var theGames = [];\n"})");
  EXPECT_EQ(env_->builder().BuildMenuScript(true), 0);
  EXPECT_FALSE(std::filesystem::exists(env_->Script()));
}

TEST_F(MenuScriptTest, AStampThatIsTextReadsZero) {
  env_->AddPackage(50007, "Lumora", 1);
  ASSERT_EQ(env_->builder().BuildMenuScript(false), 1);
  env_->Activity();
  env_->Menu(
      R"({"script": "var theCafe = {\"id\": 42, \"ovela_js_update_time\": \"soon\"};\nvar theGames = [{\"pkg_id\": 10001, \"pkg_update_time\": \"x\"}];\n"})");
  ASSERT_EQ(env_->builder().BuildMenuScript(true), 1);
  // The text is saved as downloaded; only reading its stamps yields 0.
  EXPECT_NE(ReadFile(env_->Script()).find("soon"), std::string::npos);
  // Both stamps read 0: a change for the game, whose old stamp was a number.
  EXPECT_EQ(env_->Activity(),
            (std::vector<std::string>{"Download ovela.js to 0", "Download poster [10001]",
                                      "Download icon [10001]"}));
  // The next unforced run asks with the stamp read, 0, and finds nothing changed.
  ASSERT_EQ(env_->builder().BuildMenuScript(false), 1);
  // The stored script's stamp read as 0 is what the next request carries.
  EXPECT_EQ(LastStampSent(), "0");
  EXPECT_EQ(env_->Activity(), std::vector<std::string>{"Skip download ovela.js, not modified"});
}

TEST_F(MenuScriptTest, ConquerSettingsFileIsSignedWithTheSharedText) {
  env_->AddPackage(50007, "Lumora", 1);
  const CloudIdentity cafe = standin_->Cafe();
  // The registry path on E: below is expected to resolve under drive_e, as the checked file path
  // shows.
  std::filesystem::create_directories(env_->dir() / "drive_e" / "Games" / "Conquer");
  const std::filesystem::path file =
      env_->dir() / "drive_e" / "Games" / "Conquer" / "conqTrade.json";
  struct Case {
    const char* sign_text;  // nullptr: the default
    bool registry;
    bool written;
  } cases[] = {
      {nullptr, false, false},
      {nullptr, true, true},
      {"AbCdE", true, true},
      {"", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sign_text ? c.sign_text : "(default)");
    std::filesystem::remove(file);
    if (c.registry) {
      ASSERT_TRUE(RegistrySetString(RegistryRoot::kLocalMachine, kConquerKey, kConquerPathValue,
                                    "E:\\Games\\Conquer"));
    }
    if (c.sign_text) {
      WritePrivateProfileString(kSectionMenu, kKeyConqSignText, c.sign_text, ZizaVirazeIniPath());
    }
    ASSERT_EQ(env_->builder().BuildMenuScript(true), 1);
    ASSERT_EQ(std::filesystem::exists(file), c.written);
    if (!c.written) continue;
    const Json::Value json = MenuTestEnv::ParseObject(ReadFile(file));
    EXPECT_EQ(json["allow_conq_trade"].asInt(), 1);
    EXPECT_EQ(json["allow_conq_logins"].asString(), "1");
    EXPECT_EQ(json["server_code"].asString(), cafe.server_code);
    EXPECT_EQ(json["ovela_id"].asInt(), cafe.ovela_id);
    const std::string text = std::string(c.sign_text ? c.sign_text : kDefaultConqSignText);
    // The sign is the MD5 of the concatenated values: with server code ab, id 42 and text AbCdE it
    // is taken over "1ab421AbCdE".
    EXPECT_EQ(json["sign"].asString(),
              Md5HexOfText("1" + cafe.server_code + std::to_string(cafe.ovela_id) + "1" + text));
  }
}

TEST_F(MenuScriptTest, OverlappingRunsTakeTurns) {
  env_->AddPackage(50007, "Lumora", 1);
  // Both runs start without waiting for each other; the checks below show they ran one after the
  // other.
  std::thread a([&] { env_->builder().BuildMenuScript(false); });
  std::thread b([&] { env_->builder().BuildMenuScript(false); });
  a.join();
  b.join();
  // The second run saw the first one's script: it asked with its stamp.
  const std::vector<std::string> lines = env_->Activity();
  // Exactly one download and one not-modified line, whichever thread went first.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Download ovela.js to 1700000001"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Skip download ovela.js, not modified"), 1);
  // Two runs, yet one local block: the second did not append to the first run's script.
  EXPECT_EQ(Count(ReadFile(env_->Script()), "var theLocalParams"), 1u);
}

}  // namespace
}  // namespace corvane
