// The dispatcher: which messages it accepts, how it reads package ids, the login answer and the
// answers to the server's own requests, and the routing to the game and host handlers. A real
// catalogue supplies the names.
#include "cloud/remote_commands.h"

#include <gtest/gtest.h>

#include "cloud/cloud_identity.h"
#include "cloud/wss_client.h"
#include "host/settings.h"
#include "platform/ascii.h"
#include "platform/program_folder.h"
#include "store/package_database.h"
#include "support/log_reader.h"
#include "support/recording_responder.h"
#include "support/temp_dir.h"

namespace corvane {
namespace {

using testing::RecordingResponder;
using testing::TempDir;

// Takes the actions it is given, records the commands and answers "done".
class RecordingHandler : public IRemoteCommandHandler, public IHostCommandHandler {
 public:
  // The listed actions are the only ones this handler takes. They are compared with the received
  // action ignoring ASCII case, so "GAME_delete" matches "game_delete".
  explicit RecordingHandler(std::vector<std::string> actions) : actions_(std::move(actions)) {}
  // Game and host commands both go through Run. That lets the fixture use one class for either
  // role, with a different action list in each instance.
  bool RunGameCommand(const RemoteCommand& c, IWssResponder& out) override { return Run(c, out); }
  bool RunHostCommand(const RemoteCommand& c, IWssResponder& out) override { return Run(c, out); }
  std::vector<RemoteCommand> commands;

 private:
  // Returning false tells the dispatcher the action was not taken here. When the action is taken,
  // a copy of the command is recorded before the "done" answer goes out through the given
  // responder.
  bool Run(const RemoteCommand& c, IWssResponder& out) {
    if (std::none_of(actions_.begin(), actions_.end(),
                     [&](const std::string& a) { return EqualsIgnoreAsciiCase(a, c.action); })) {
      return false;
    }
    commands.push_back(c);
    AnswerMessage(out, c, "done");
    return true;
  }
  std::vector<std::string> actions_;
};

// A text that is not JSON fails the current test without stopping it. A null value is returned so
// the caller still runs.
Json::Value Parse(const std::string& text) {
  auto v = ParseJsonMessage(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Json::Value();
}

class RemoteCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Points the program folder at the temporary directory, which is where Log() reads the log
    // files from.
    SetProgramFolderForTesting(dir_.path());
    ASSERT_EQ(packages_.OpenFile(dir_ / "Package.db", settings_, 0), 1);
    std::vector<int> update, installed;
    // The catalogue holds two packages, 10001 and 10002, and their names are what the dispatcher
    // puts into name_text. The update and installed lists are filled by the import but not checked
    // here.
    ASSERT_EQ(packages_.ImportGameList(
                  "<?xml version=\"1.0\" encoding=\"utf-8\"?><Idc><Packages>"
                  "<Package ID=\"10001\" Name=\"Dota\" Class=\"MOBA\" Version=\"1\"/>"
                  "<Package ID=\"10002\" Name=\"Игра\" Class=\"MOBA\" Version=\"1\"/>"
                  "</Packages><configure x=\"1\"/></Idc>",
                  update, installed),
              1);
    // "s1" is the server code that the login cases expect to be kept when a login answer does not
    // move the café.
    CloudIdentity id;
    id.server_code = "s1";
    identity_.Set(id);
    // The context holds raw pointers to fixture members. Those members are declared before
    // context_, so they outlive every Dispatch.
    context_.identity = &identity_;
    context_.packages = &packages_;
    context_.responder = &responder_;
    context_.games = &games_;
    context_.host = &host_;
  }

  void Dispatch(const std::string& text) { DispatchCloudMessage(Parse(text), context_); }
  std::string Log() const { return testing::ReadLogFiles(dir_.path()); }

  TempDir dir_;
  CAccountSettings settings_;
  CPackageDatabase packages_;
  CCloudIdentity identity_;
  RecordingResponder responder_;
  // games_ takes only game_delete and update_status, and host_ takes only execute. Any other
  // action is taken by neither.
  RecordingHandler games_{{"game_delete", "update_status"}};
  RecordingHandler host_{{"execute"}};
  CloudDispatchContext context_;
};

TEST_F(RemoteCommandsTest, AcceptedEnvelopeReachesTheGameHandlerWithIdsAndNames) {
  // pkg_id mixes a number, a numeric string, and " +7x", which reads as 7 after its leading blank
  // and sign. The array also holds 3.5 and null; neither appears in the ids, and neither drops the
  // message.
  Dispatch(R"({"action":"GAME_delete","version":2,"from":"web","target":"server",)"
           R"("type":"request","data":{"pkg_id":[10001,"10002"," +7x", 3.5, null]}})");
  ASSERT_EQ(games_.commands.size(), 1u);
  const RemoteCommand& c = games_.commands[0];
  EXPECT_EQ(c.action, "GAME_delete");  // as received; matching ignores case only
  EXPECT_EQ(c.packages.ids, (std::vector<int>{10001, 10002, 7}));
  EXPECT_EQ(c.packages.id_text, "10001,10002,7");
  // Id 7 is not in the catalogue, so its name is empty and the list ends with a comma.
  EXPECT_EQ(c.packages.name_text, "Dota,Игра,");
  ASSERT_EQ(responder_.answers.size(), 1u);
  // The answer is addressed to the message's "from" and keeps the action as it was received.
  EXPECT_EQ(responder_.answers[0].target, "web");
  EXPECT_EQ(responder_.answers[0].action, "GAME_delete");
}

TEST_F(RemoteCommandsTest, MalformedEnvelopesAreIgnoredSilently) {
  const std::string good_rest =
      R"("from":"web","target":"server","type":"request","data":{"pkg_id":10001}})";
  // Each head is joined to the same valid tail. Each one is dropped, for one of these reasons: a
  // version other than the JSON integer 2 (this includes "2" and 2.0); a missing version; an
  // action that is not a string; or a request that carries a numeric status.
  const char* cases[] = {
      R"({"action":"game_delete","version":1,)",
      R"({"action":"game_delete","version":"2",)",
      R"({"action":"game_delete","version":2.0,)",
      R"({"action":"game_delete","version":3,)",
      R"({"action":"game_delete",)",  // no version
      R"({"action":7,"version":2,)",
      R"({"action":["game_delete"],"version":2,)",
      R"({"action":"game_delete","version":2,"status":5,)",
  };
  for (const char* head : cases) {
    SCOPED_TRACE(head);
    Dispatch(std::string(head) + good_rest);
  }
  // Members missing or of the wrong type elsewhere.
  Dispatch(R"({"action":"game_delete","version":2,"from":"web","type":"request","data":{}})");
  Dispatch(R"({"action":"game_delete","version":2,"target":"s","type":"request","data":{}})");
  Dispatch(
      R"({"action":"game_delete","version":2,"from":{},"target":"s","type":"request","data":{}})");
  Dispatch(R"({"action":"game_delete","version":2,"from":"web","target":"s","type":1,"data":{}})");
  Dispatch(R"({"version":2,"from":"web","target":"s","type":"request","data":{}})");
  // A message that is not a JSON object is dropped as well.
  Dispatch(R"([1,2,3])");
  Dispatch(R"("text")");
  // A pkg_id text that reads as 0 drops the message, also inside an array.
  for (const char* ids : {R"("abc")", R"("0")", R"([10001,"x"])", R"(" -0")"}) {
    Dispatch(std::string(R"({"action":"game_delete","version":2,"from":"web","target":"s",)") +
             R"("type":"request","data":{"pkg_id":)" + ids + "}}");
  }
  // An action nobody takes.
  Dispatch(
      R"({"action":"no_such","version":2,"from":"web","target":"s","type":"request","data":{}})");
  // A dropped or untaken message is neither recorded nor answered.
  EXPECT_TRUE(games_.commands.empty());
  EXPECT_TRUE(host_.commands.empty());
  EXPECT_TRUE(responder_.answers.empty());
}

// nullopt means the message is to be dropped. An empty vector means it carries no ids but is still
// acceptable.
TEST_F(RemoteCommandsTest, PackageIdForms) {
  struct Case {
    std::string data;
    std::optional<std::vector<int>> ids;
  } cases[] = {
      {R"({"pkg_id":10001})", std::vector<int>{10001}},
      {R"({"pkg_id":"10001abc"})", std::vector<int>{10001}},
      {R"({"pkg_id":"  -12"})", std::vector<int>{-12}},
      {R"({"pkg_id":"99999999999"})", std::vector<int>{INT_MAX}},
      {R"({"pkg_id":[]})", std::vector<int>{}},
      {R"({"pkg_id":[5,5]})", std::vector<int>{5, 5}},
      {R"({"pkg_id":{"a":1}})", std::vector<int>{}},
      {R"({"pkg_id":true})", std::vector<int>{}},
      {R"({"other":1})", std::vector<int>{}},
      {R"([1])", std::vector<int>{}},
      {R"(null)", std::vector<int>{}},
      {R"({"pkg_id":"abc"})", std::nullopt},
      {R"({"pkg_id":[1,""]})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(ParsePackageIds(Parse(c.data)), c.ids);
  }
}

TEST_F(RemoteCommandsTest, LoginAnswerMovesTheCafeOnlyOnARefusalNamingACode) {
  struct Case {
    // An empty status means the status member is left out of the message entirely.
    std::string status;  // "" none
    std::string code;
    std::string expected_code;
  } cases[] = {
      {R"("status":"error",)", "s2", "s2"},
      {R"("status":"success",)", "s3", "s1"},
      {"", "s4", "s1"},
      {R"("status":"error",)", "bad code!", "s1"},  // not a DNS label: kept
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status + c.code);
    // The identity is reset to "s1" each round, so every case starts from the same server code.
    CloudIdentity id;
    id.server_code = "s1";
    identity_.Set(id);
    Dispatch(R"({"action":"login","version":2,"from":"wss-server","target":"server",)"
             R"("type":"response",)" +
             c.status + R"("data":{"message":"wss server changed","license_server_code":")" +
             c.code + "\"}}");
    // Only an "error" status naming a code that is a DNS label moves the café. Success, a missing
    // status and a malformed code all keep "s1".
    EXPECT_EQ(identity_.ServerCode(), c.expected_code);
  }
  // Login answers are never replied to.
  EXPECT_TRUE(responder_.answers.empty());
  EXPECT_NE(Log().find("Change wss server from login package"), std::string::npos);
}

TEST_F(RemoteCommandsTest, AnswersToOwnRequestsAreLoggedExceptClientNotOnline) {
  Dispatch(R"({"action":"quit","version":2,"from":"wss-server","target":"server",)"
           R"("type":"response","status":"error","data":{"message":"CLIENT_NOT_ONLINE"}})");
  Dispatch(R"({"action":"game_list_changed","version":2,"from":"wss-server","target":"server",)"
           R"("type":"response","status":"error","data":{"message":"no console"}})");
  Dispatch(R"({"action":"update_to_idc_succeed","version":2,"from":"wss-server",)"
           R"("target":"server","type":"response","status":"success","data":{}})");
  // A response is never run as a command, even with a game action.
  Dispatch(R"({"action":"game_delete","version":2,"from":"web","target":"server",)"
           R"("type":"response","data":{"pkg_id":10001}})");
  const std::string log = Log();
  // An error on quit whose message is CLIENT_NOT_ONLINE leaves no log line at all.
  EXPECT_EQ(log.find("quit"), std::string::npos);
  // Any other error on the server's own request is logged as "<action> error: <message>".
  EXPECT_NE(log.find("game_list_changed error: no console"), std::string::npos);
  EXPECT_NE(log.find("update_to_idc_succeed"), std::string::npos);
  EXPECT_TRUE(games_.commands.empty());
  EXPECT_TRUE(responder_.answers.empty());
}

TEST_F(RemoteCommandsTest, HostActionsGoToTheHostHandlerAndAreIgnoredWithoutOne) {
  const std::string execute =
      R"({"action":"execute","version":2,"from":"web","target":"server","type":"request","data":{}})";
  Dispatch(execute);
  ASSERT_EQ(host_.commands.size(), 1u);
  // With no host handler, execute is dropped. The answer count stays at the one from the first
  // dispatch.
  context_.host = nullptr;
  Dispatch(execute);
  EXPECT_EQ(host_.commands.size(), 1u);
  EXPECT_EQ(responder_.answers.size(), 1u);
}

// LeadingInt skips leading whitespace, takes one optional sign and then digits up to the first
// non-digit. The result clamps to the int range, and it is 0 when no digit follows.
TEST(LeadingIntTest, ReadsLikeTheCRuntime) {
  struct {
    const char* text;
    int value;
  } cases[] = {{"42", 42},
               {" 42x", 42},
               {"+7", 7},
               {"-7", -7},
               {"", 0},
               {"x1", 0},
               {"\t\n9", 9},
               {"-", 0},
               {"2147483647", INT_MAX},
               {"2147483648", INT_MAX},
               {"-2147483648", INT_MIN},
               {"-99999999999", INT_MIN}};
  for (const auto& c : cases) EXPECT_EQ(LeadingInt(c.text), c.value) << c.text;
}

}  // namespace
}  // namespace corvane
