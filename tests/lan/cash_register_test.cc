// print_cash_register against a stand-in driver library (loaded from an absolute path like the
// vendor's) and a stand-in KKM server on loopback: the register's shift handling, the error
// answers, that every path releases the handle and unloads the library, the credentials and
// body sent to the KKM server, and the protected password.
#include "lan/cash_register.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <sstream>

#include "host/text_utils.h"
#include "lan/device_commands.h"
#include "local_servers.h"
#include "platform/ini_file.h"
#include "platform/program_folder.h"
#include "support/log_reader.h"
#include "support/recording_responder.h"
#include "support/temp_dir.h"

namespace corvane {
namespace {

using testing::Answer;
using testing::RecordingResponder;
using testing::TempDir;

std::string DriverPath(const std::string& name = "fake_cash_driver") {
  return std::string(FAKE_CASH_DRIVER_DIR) + "/lib" + name + ".so";
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class CashRegisterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetProgramFolderForTesting(dir_.path());
    SetSetting(kKeyAtolLibrary, DriverPath());
    setenv("CORVANE_FAKE_CASH_LOG", (dir_ / "driver.log").c_str(), 1);
    setenv("CORVANE_FAKE_CASH_MODE", "opened", 1);
  }
  void TearDown() override {
    unsetenv("CORVANE_FAKE_CASH_LOG");
    unsetenv("CORVANE_FAKE_CASH_MODE");
  }

  void SetSetting(const std::string& key, const std::string& value) {
    ASSERT_TRUE(WritePrivateProfileString("config", key, value, dir_ / "ZizaViraze.ini"));
  }
  std::string Setting(const std::string& key) {
    return GetPrivateProfileString("config", key, "", dir_ / "ZizaViraze.ini");
  }

  // Runs the command through the handler as the dispatcher would and returns its answers.
  std::vector<Answer> Run(const Json::Value& data,
                          const std::string& action = "print_cash_register") {
    RemoteCommand command;
    command.action = action;
    command.from = "console-7";
    command.data = data;
    RecordingResponder responder;
    EXPECT_TRUE(devices_.RunHostCommand(command, responder));
    return responder.answers;
  }
  static Json::Value Task(const std::string& task, const std::string& device = "") {
    Json::Value data(Json::objectValue);
    data["task"] = task;
    data["order_id"] = 42;
    if (!device.empty()) data["device"] = device;
    return data;
  }

  std::vector<std::string> DriverCalls() { return Lines(testing::ReadFile(dir_ / "driver.log")); }
  std::string Log() const { return testing::ReadLogFiles(dir_.path()); }

  TempDir dir_;
  CDeviceCommands devices_;
};

TEST_F(CashRegisterTest, AtolShiftHandlingAnswersAndReleasesTheRegisterOnEveryPath) {
  const std::string task = R"({"type":"sell","items":[]})";
  const std::string status = R"(task {"type": "getShiftStatus"})";
  const std::string closed = R"(getShiftStatus: {"state": "closed"})";
  struct Case {
    const char* mode;
    bool ok;
    std::string text;
    std::vector<std::string> calls;
    std::vector<std::string> log_lines;  // in this order
  } cases[] = {
      {"opened",
       true,
       "done:" + task,
       {"create", "open", status, "get 102400", "task " + task, "get 102400", "close", "destroy",
        "unload"},
       {R"([ATOL] getShiftStatus: {"state": "opened"})", "ATOL printer response: done:" + task}},
      {"reopens",
       true,
       "done:" + task,
       {"create", "open", status, "get 102400", R"(task {"type": "closeShift"})", "get 102400",
        R"(task {"type": "openShift"})", "get 102400", status, "get 102400", "task " + task,
        "get 102400", "close", "destroy", "unload"},
       {"[ATOL] " + closed, "[ATOL] closeShift", "[ATOL] openShift",
        R"([ATOL] getShiftStatus again: {"state": "opened"})", "ATOL printer response: done:"}},
      {"stays_closed",
       false,
       "ATOL printer session expired or closed",
       {"create", "open", status, "get 102400", R"(task {"type": "closeShift"})", "get 102400",
        R"(task {"type": "openShift"})", "get 102400", status, "get 102400", "close", "destroy",
        "unload"},
       {"[ATOL] getShiftStatus again: " + std::string(R"({"state": "closed"})")}},
      {"not_opened",
       false,
       "ATOL printer is not open or not connected",
       {"create", "open", "close", "destroy", "unload"},
       {}},
      {"null_handle", false, "ATOL printer is not open or not connected", {"create", "unload"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    std::filesystem::remove(dir_ / "driver.log");
    setenv("CORVANE_FAKE_CASH_MODE", c.mode, 1);
    const auto answers = Run(Task(task));  // the device defaults to "atol"
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].action, "print_cash_register");
    EXPECT_EQ(answers[0].target, "web");
    EXPECT_EQ(answers[0].ok, c.ok);
    EXPECT_EQ(answers[0].data["order_id"], Json::Value(42));
    EXPECT_EQ(answers[0].data[c.ok ? "result" : "message"].asString(), c.text);
    EXPECT_FALSE(answers[0].data.isMember(c.ok ? "message" : "result"));
    EXPECT_EQ(DriverCalls(), c.calls);
    const std::string log = Log();
    size_t at = 0;
    for (const std::string& line : c.log_lines) {
      at = log.find(line, at);
      EXPECT_NE(at, std::string::npos) << line << "\n" << log;
    }
  }
}

TEST_F(CashRegisterTest, AtolLibraryThatIsMissingOrIncompleteIsReportedAndUnloaded) {
  const char* exports[] = {"create", "destroy", "set_param_str", "get_param_str",
                           "open",   "close",   "is_opened",     "process_json"};
  for (const char* name : exports) {
    SCOPED_TRACE(name);
    std::filesystem::remove(dir_ / "driver.log");
    SetSetting(kKeyAtolLibrary, DriverPath(std::string("fake_cash_driver_no_") + name));
    const auto answers = Run(Task("{}"));
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_FALSE(answers[0].ok);
    EXPECT_EQ(answers[0].data["message"].asString(), "fptr10.dll is bad, please contact support");
    EXPECT_EQ(DriverCalls(), std::vector<std::string>{"unload"});  // nothing called
  }

  // Only an absolute path is loaded: a relative one that reaches the library from the
  // current folder is refused like a missing file.
  const std::string relative =
      std::filesystem::relative(DriverPath(), std::filesystem::current_path()).string();
  ASSERT_TRUE(std::filesystem::exists(relative));
  for (const std::string& path : {relative, std::string(""), (dir_ / "missing.so").string(),
                                  (dir_ / "ZizaViraze.ini").string()}) {
    SCOPED_TRACE(path);
    std::filesystem::remove(dir_ / "driver.log");
    SetSetting(kKeyAtolLibrary, path);
    const auto answers = Run(Task("{}", "atol"));
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_FALSE(answers[0].ok);
    EXPECT_EQ(answers[0].data["message"].asString(),
              "fptr10.dll not exists, please contact support");
    EXPECT_TRUE(DriverCalls().empty());
  }
}

TEST_F(CashRegisterTest, TaskTextCrossesTheDriverAsWideCharactersUnchanged) {
  // Latin, Cyrillic, a CJK character and one beyond the 16-bit range.
  const std::string task = R"({"type":"sell","items":[{"name":"Чай 茶 ☕ 😀"}]})";
  const auto answers = Run(Task(task));
  ASSERT_EQ(answers.size(), 1u);
  ASSERT_TRUE(answers[0].ok);
  EXPECT_EQ(answers[0].data["result"].asString(), "done:" + task);

  // A result longer than the 102 400-character buffer is cut to what fits with its terminator.
  const auto long_answers = Run(Task(std::string(150000, 'x')));
  ASSERT_EQ(long_answers.size(), 1u);
  EXPECT_EQ(long_answers[0].data["result"].asString(), "done:" + std::string(102394, 'x'));

  EXPECT_EQ(Utf8ToWide("a\xF0\x9F\x98\x80"), std::wstring(L"a\U0001F600"));
  EXPECT_EQ(WideToUtf8(std::wstring(L"a\U0001F600") + wchar_t(0x110000)),
            "a\xF0\x9F\x98\x80\xEF\xBF\xBD");
}

TEST_F(CashRegisterTest, RequestFormsAndDevicesWithoutARegisterCall) {
  auto with = [](Json::Value data, const char* key, Json::Value value) {
    data[key] = value;
    return data;
  };
  Json::Value no_order(Json::objectValue);
  no_order["task"] = "";
  struct Case {
    const char* name;
    Json::Value data;
    std::vector<std::pair<bool, std::string>> answers;  // ok, message
    std::string target;
    Json::Value order_id;
  } cases[] = {
      {"empty task", Task(""), {{false, "json command cannot be empty"}}, "web", 42},
      {"empty task, no order id", no_order, {{false, "json command cannot be empty"}}, "web", ""},
      {"empty task, object order id",
       with(Task("", "kkm"), "order_id", Task("x")),
       {{false, "json command cannot be empty"}},
       "web",
       Task("x")},
      {"device in upper case", Task("{}", "ATOL"), {}, "", {}},
      {"unknown device", Task("{}", "printer"), {}, "", {}},
      {"task missing",
       Json::Value(Json::objectValue),
       {{false, "Invalid request"}},
       "console-7",
       {}},
      {"task not text", with(Task(""), "task", 5), {{false, "Invalid request"}}, "console-7", {}},
      {"device not text",
       with(Task("{}"), "device", 1),
       {{false, "Invalid request"}},
       "console-7",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answers = Run(c.data);
    ASSERT_EQ(answers.size(), c.answers.size());
    if (answers.empty()) continue;
    EXPECT_EQ(answers[0].target, c.target);
    EXPECT_EQ(answers[0].ok, c.answers[0].first);
    EXPECT_EQ(answers[0].data["message"].asString(), c.answers[0].second);
    if (c.target == "web") {
      EXPECT_EQ(answers[0].data["order_id"], c.order_id);
    }
  }
  EXPECT_TRUE(DriverCalls().empty());
  // Not ours: left for the next handler.
  RemoteCommand other;
  other.action = "folder_files";
  RecordingResponder responder;
  EXPECT_FALSE(devices_.RunHostCommand(other, responder));
  EXPECT_TRUE(responder.answers.empty());
}

TEST_F(CashRegisterTest, TaskTextIsLoggedOnlyAtTheDetailedLogLevel) {
  // 4 UTF-16 units: é, €, and a surrogate pair; then the level's digit.
  const std::string base = "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  for (int level : {1, 2}) {
    SCOPED_TRACE(level);
    const std::string task = base + std::to_string(level);
    ASSERT_TRUE(WritePrivateProfileString("Config", "LogLevel", std::to_string(level),
                                          dir_ / "ZizaViraze.ini"));
    Run(Task(task, "none"));
    const std::string log = Log();
    EXPECT_NE(log.find("Receive none print command, json command length is 5"), std::string::npos)
        << log;
    EXPECT_EQ(log.find(task) != std::string::npos, level == 2) << log;
  }
}

// A KKM server on loopback: records each request and answers with the given status and body.
class KkmStandIn {
 public:
  KkmStandIn(int status, std::string body)
      : status_(status), body_(std::move(body)), server_([this](int fd) { Serve(fd); }) {}
  int port() const { return server_.port(); }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void Serve(int fd) {
    std::string in;
    char buf[8192];
    size_t head_end;
    while ((head_end = in.find("\r\n\r\n")) == std::string::npos ||
           in.size() < head_end + 4 + ContentLength(in.substr(0, head_end))) {
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
    }
    {
      std::lock_guard lock(mu_);
      requests_.push_back(in);
    }
    testing::SendBytes(fd, "HTTP/1.1 " + std::to_string(status_) +
                               " X\r\nContent-Type: application/json\r\nContent-Length: " +
                               std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" +
                               body_);
  }
  static size_t ContentLength(const std::string& head) {
    const std::string lower = ToLowerAscii(head);
    const size_t at = lower.find("\r\ncontent-length:");
    return at == std::string::npos ? 0 : std::stoul(head.substr(at + 17));
  }

  const int status_;
  const std::string body_;
  mutable std::mutex mu_;
  std::vector<std::string> requests_;  // guarded by mu_
  testing::LocalServer server_;        // last: its threads stop before the members above go
};

TEST_F(CashRegisterTest, KkmServerGetsTheTaskWithCredentialsOnlyWhenBothAreSet) {
  const std::string task = R"({"Command":"RegisterCheck","CashierName":"Анна"})";
  struct Case {
    const char* name;
    const char* user;
    const char* password;
    int status;
    std::string body;
    bool ok;
    std::string text;
    bool authorization;
  } cases[] = {
      {"both set", "kassa", "p:ss w", 200, R"({"Status":0})", true, R"({"Status":0})", true},
      {"user only", "kassa", "", 200, "ok", true, "ok", false},
      {"password only", "", "secret", 200, "ok", true, "ok", false},
      {"empty answer", "", "", 200, "", false, "cannot connect to kkm server", false},
      {"refused with a body", "", "", 500, "broken", false, "cannot connect to kkm server", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KkmStandIn kkm(c.status, c.body);
    SetSetting(kKeyKkmServerIp, "127.0.0.1");
    SetSetting(kKeyKkmServerPort, std::to_string(kkm.port()));
    SetSetting(kKeyKkmUser, c.user);
    ASSERT_TRUE(StoreKkmPassword(c.password));
    const auto answers = Run(Task(task, "kkm"));
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].target, "web");
    EXPECT_EQ(answers[0].ok, c.ok);
    EXPECT_EQ(answers[0].data[c.ok ? "result" : "message"].asString(), c.text);
    EXPECT_EQ(answers[0].data["order_id"], Json::Value(42));
    const auto requests = kkm.requests();
    ASSERT_EQ(requests.size(), 1u);
    const std::string& request = requests[0];
    EXPECT_EQ(request.rfind("POST /Execute HTTP/1.1\r\n", 0), 0u) << request;
    EXPECT_EQ(request.substr(request.find("\r\n\r\n") + 4), task);
    EXPECT_NE(request.find("\r\nContent-Type: application/json\r\n"), std::string::npos);
    const std::string basic =
        "\r\nAuthorization: Basic " + Base64Encode(std::string(c.user) + ":" + c.password) + "\r\n";
    EXPECT_EQ(request.find(basic) != std::string::npos, c.authorization) << request;
    if (!c.authorization) {
      EXPECT_EQ(ToLowerAscii(request).find("authorization:"), std::string::npos);
    }
  }

  // Nobody listening.
  int port;
  {
    KkmStandIn gone(200, "x");
    port = gone.port();
  }
  SetSetting(kKeyKkmServerPort, std::to_string(port));
  const auto answers = Run(Task(task, "kkm"));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].data["message"].asString(), "cannot connect to kkm server");
}

TEST_F(CashRegisterTest, KkmPasswordIsKeptProtectedAndAClearOneIsStillRead) {
  // Written by hand in the clear: read as it is, then stored protected.
  SetSetting(kKeyKkmPassword, "hand-written");
  EXPECT_EQ(LoadCashRegisterSettings().kkm_password, "hand-written");
  const std::string stored = Setting(kKeyKkmPassword);
  EXPECT_EQ(stored.find("hand-written"), std::string::npos);
  EXPECT_FALSE(stored.empty());
  EXPECT_EQ(LoadCashRegisterSettings().kkm_password, "hand-written");
  EXPECT_EQ(Setting(kKeyKkmPassword), stored);  // not rewritten once protected

  ASSERT_TRUE(StoreKkmPassword("пароль"));
  EXPECT_EQ(Setting(kKeyKkmPassword).find("пароль"), std::string::npos);
  EXPECT_EQ(LoadCashRegisterSettings().kkm_password, "пароль");

  // Protected under another key: not usable, not mistaken for a clear password, kept.
  const std::string foreign(80, 'A');
  SetSetting(kKeyKkmPassword, foreign);
  EXPECT_EQ(LoadCashRegisterSettings().kkm_password, "");
  EXPECT_EQ(Setting(kKeyKkmPassword), foreign);

  // Defaults.
  std::filesystem::remove(dir_ / "ZizaViraze.ini");
  const CashRegisterSettings defaults = LoadCashRegisterSettings();
  EXPECT_EQ(defaults.kkm_server_ip, "localhost");
  EXPECT_EQ(defaults.kkm_server_port, "5893");
  EXPECT_EQ(defaults.kkm_user, "");
  EXPECT_EQ(defaults.atol_library, kDefaultAtolLibrary);
}

}  // namespace
}  // namespace corvane
