// The host commands end to end: the installed program logs in to the cloud stand-in's relay and
// the stand-in's console sends it commands for the server machine; the answers come back through
// the relay. The catalogue holds only the client menu, so the channel is up after one small
// download. No command here sends anything beyond loopback: the wake-on-LAN request holds no
// valid address.
#include <fstream>

#include "host/control_commands.h"
#include "integration/game_server_fixture.h"
#include "platform/ini_file.h"
#include "platform/session_user.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::WaitFor;
using testing::WriteFile;

class HostCommandsProcessTest : public testing::GameServerProcessTest {
 protected:
  // A stand-in catalogue of one game: the client menu the channel reads its settings from.
  void StartMenuOnlyStandin() {
    const fs::path scenario = standin_data_ / "scenario";
    WriteFile(scenario / "lumora" / "lumora.exe", "menu program");
    WriteFile(scenario / "lumora" / "html" / "js" / "ovela.js", "var theGames = [];\n");
    WriteFile(scenario / "scenario.json",
              R"({"cafes":[{"account":"cafe1","password":"secret","server_code":"s1",)"
              R"("sid":"sid-abc"}],"classes":[{"name":"Tools"}],)"
              R"("games":[{"id":10001,"name":"Lumora","class":"Tools","run_exe":"lumora.exe",)"
              R"("content":"lumora"}]})");
    StartStandin({"--scenario", (scenario / "scenario.json").string()});
  }

  // One console command; the answers with its action.
  Json::Value Command(const std::string& action, const std::string& data, int answers = 1) {
    const Json::Value reply = standin_.Api(
        "/standin/command", R"({"action":")" + action + R"(","data":)" + data + R"(,"answers":)" +
                                std::to_string(answers) + R"(,"timeout_ms":30000})");
    return reply["answers"];
  }
};

TEST_F(HostCommandsProcessTest, ConsoleCommandsForTheServerMachineRoundTrip) {
  StartMenuOnlyStandin();
  PointCopyAtStandin();
  // No desktop session can match; the remote desktop scripts record their arguments.
  WritePrivateProfileString(kSectionSession, kKeySessionProcesses, "no-such-session-x",
                            dir_ / "CorvaneServer.ini");
  const fs::path novnc = dir_ / "novnc";
  WriteFile(novnc / "start-novnc.sh", "printf '%s\\n' \"$#\" \"$@\" > started.txt\n");
  Install();
  ASSERT_FALSE(HasFatalFailure());
  // The channel starts with the first cycle that finds the menu: a refresh runs one at once.
  ASSERT_TRUE(WaitForLog("[10001][Lumora] Quick Update success", 1, std::chrono::seconds(180)))
      << Log();
  CServiceControlClient* control = Control();
  ASSERT_NE(control, nullptr);
  EXPECT_EQ(control->Request(kCmdRefresh), 1);
  ASSERT_TRUE(WaitForLog("Wss client login succeed", 1, std::chrono::seconds(180))) << Log();

  // The menu's folder on drive E, as the cloud names it.
  Json::Value answers = Command("folder_files", R"({"folder":"E:\\Tools\\Lumora","filter":"exe"})");
  ASSERT_EQ(answers.size(), 1u) << Log();
  EXPECT_EQ(answers[0]["status"].asString(), "success");
  EXPECT_EQ(answers[0]["target"].asString(), "web");
  const Json::Value& files = answers[0]["data"]["files"];
  ASSERT_EQ(files.size(), 2u) << answers[0];
  EXPECT_EQ(files[0]["name"].asString(), "html");
  EXPECT_EQ(files[0]["file_type"].asInt(), 1);
  EXPECT_EQ(files[1]["name"].asString(), "lumora.exe");
  EXPECT_EQ(files[1]["file_type"].asInt(), 2);
  EXPECT_EQ(answers[0]["data"]["filter"].asString(), "exe,");

  answers = Command("folder_files", R"({"folder":"E:\\..\\..","filter":"*"})");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["data"]["files"].size(), 0u);

  // Invalid MAC addresses only: logged, answered, nothing sent.
  answers = Command("wakeonlan", R"({"pcs":[["pc1","10.0.0.5","00-11-22"],["pc2","10.0.0.6"]]})");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["data"]["message"].asString(),
            "Wake on lan command "
            "{\"pcs\":[[\"pc1\",\"10.0.0.5\",\"00-11-22\"],[\"pc2\",\"10.0.0.6\"]]}\n");
  answers = Command("wakeonlan", R"({"pcs":5})");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["status"].asString(), "error");
  EXPECT_EQ(answers[0]["data"]["message"].asString(), "Invalid request");

  // Answered although no desktop session runs to start it in.
  answers = Command("execute", R"({"cmd_line":"/bin/true x","is_show":1,"is_wait":0})");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["data"]["message"].asString(), "/bin/true x executed");

  // The remote desktop answer is the program's own whole message, with the computer name.
  answers = Command("novnc_start", R"({"vnc_server_code":"s1","license":"cafe1"})");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["status"].asString(), "success");
  EXPECT_EQ(answers[0]["from"].asString(), "server");
  EXPECT_FALSE(answers[0]["data"]["pc_name"].asString().empty());
  EXPECT_EQ(testing::ReadFile(novnc / "started.txt"), "2\ns1." + standin_.domain() + "\ncafe1\n");

  answers = Command("novnc_stop", "{}");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["action"].asString(), "novnc_stop");
  EXPECT_EQ(answers[0]["status"].asString(), "success");

  // A game's folder: no answer when it was opened (nothing starts without a desktop session),
  // "Invalid request" without ids.
  answers = Command("open_game_folder", R"({"pkg_id":10001})", 0);
  EXPECT_EQ(answers.size(), 0u);
  answers = Command("open_game_folder", "{}");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["data"]["message"].asString(), "Invalid request");

  // Device commands further down the chain.
  answers = Command("extract_icon", R"({"file":"E:\\Tools\\Lumora\\missing.exe"})");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["status"].asString(), "success");
  EXPECT_TRUE(answers[0]["data"].isMember("icon"));
  EXPECT_TRUE(answers[0]["data"]["icon"].isNull());
  struct RegisterCase {
    const char* data;
    const char* status;
    const char* message;
  } register_cases[] = {
      {R"({"task":"","order_id":7})", "error", "json command cannot be empty"},
      // No driver library at the configured path.
      {R"({"task":"{\"type\":\"openShift\"}","order_id":"a1"})", "error",
       "fptr10.dll not exists, please contact support"},
  };
  for (const RegisterCase& c : register_cases) {
    answers = Command("print_cash_register", c.data);
    ASSERT_EQ(answers.size(), 1u) << c.data;
    EXPECT_EQ(answers[0]["target"].asString(), "web") << c.data;
    EXPECT_EQ(answers[0]["status"].asString(), c.status) << c.data;
    EXPECT_EQ(answers[0]["data"]["message"].asString(), c.message) << c.data;
    EXPECT_TRUE(answers[0]["data"].isMember("order_id")) << c.data;
  }

  // Smart plugs: a key for a plug not seen yet registers it (no answer); switching it answers
  // with the request's data and writes the per-device line.
  answers = Command("scan_smart_devices",
                    R"({"devices":[{"device_id":"SONOFF_1000abcdef","api_key":"k1"}]})", 0);
  EXPECT_EQ(answers.size(), 0u);
  answers = Command("ewelink_switch", R"({"device_ids":["SONOFF_1000abcdef"],"switch":"on"})");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["status"].asString(), "success");
  EXPECT_EQ(answers[0]["data"]["message"].asString(),
            "SONOFF command {\"device_ids\":[\"SONOFF_1000abcdef\"],\"switch\":\"on\"}\n");

  const std::string log = Log();
  EXPECT_NE(log.find("SONOFF_1000abcdef on"), std::string::npos);
  EXPECT_NE(log.find("WOL [10.0.0.5][00:11:22]"), std::string::npos);
  EXPECT_NE(log.find("Wss: execute, cmdline=/bin/true x, show=true, wait=false"),
            std::string::npos);
  EXPECT_NE(log.find("Receive novnc_start command"), std::string::npos);
  EXPECT_NE(log.find("Receive novnc_stop command"), std::string::npos);
  EXPECT_NE(log.find("Open game folder [E:\\Tools\\Lumora]"), std::string::npos) << log;
}

}  // namespace
}  // namespace corvane
