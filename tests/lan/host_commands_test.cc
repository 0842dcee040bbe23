// The host commands: their answers and log lines, the programs they start (as the desktop
// session's user, without a shell), the folder listing's limits, the remote desktop scripts, and
// the magic packets as another machine on a virtual link receives them.
#include "lan/host_commands.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "cloud/cloud_identity.h"
#include "cloud/wss_client.h"
#include "host/settings.h"
#include "platform/host_path.h"
#include "platform/ini_file.h"
#include "platform/process.h"
#include "platform/program_folder.h"
#include "platform/session_user.h"
#include "platform/system_info.h"
#include "store/package_database.h"
#include "support/fake_session.h"
#include "support/log_reader.h"
#include "support/recording_responder.h"
#include "support/temp_dir.h"
#include "support/veth_pair.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::Answer;
using testing::FakeSession;
using testing::ReadFile;
using testing::RecordingResponder;
using testing::TempDir;
using testing::WaitFor;
using testing::WriteFile;

class RecordingNext : public IHostCommandHandler {
 public:
  bool RunHostCommand(const RemoteCommand& command, IWssResponder&) override {
    actions.push_back(command.action);
    return true;
  }
  std::vector<std::string> actions;
};

Json::Value Parse(const std::string& text) {
  auto v = ParseJsonMessage(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Json::Value();
}

RemoteCommand Command(const std::string& action, const std::string& data,
                      std::vector<int> ids = {}) {
  RemoteCommand c;
  c.action = action;
  c.from = "web";
  c.data = Parse(data);
  c.packages.ids = std::move(ids);
  return c;
}

// Runnable by the desktop session's user too.
void MakeExecutable(const fs::path& file, const std::string& text) {
  WriteFile(file, text);
  fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
}

class HostCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetProgramFolderForTesting(dir_.path());
    commands_.SetJsonSender([this](const Json::Value& v) {
      sent_.push_back(v);
      return 1;
    });
  }

  bool Run(const std::string& action, const std::string& data, std::vector<int> ids = {}) {
    return commands_.RunHostCommand(Command(action, data, std::move(ids)), responder_);
  }
  void RunExecute(const std::string& line, int show, int wait) {
    RemoteCommand c = Command("execute", "{}");
    c.data["cmd_line"] = line;
    c.data["is_show"] = show;
    c.data["is_wait"] = wait;
    EXPECT_TRUE(commands_.RunHostCommand(c, responder_));
  }
  void MapDrive(char letter, const fs::path& folder) {
    WritePrivateProfileString(kSectionDriveMap, std::string(1, letter), folder.string(),
                              ZizaVirazeIniPath());
  }
  void UseSessionNames(const std::string& names) {
    WritePrivateProfileString(kSectionSession, kKeySessionProcesses, names, OwnIniPath());
  }
  std::string Log() const { return testing::ReadLogFiles(dir_.path()); }
  std::string SessionName() const { return "hcs-" + std::to_string(getpid() % 100000); }
  // A session needs a regular user to own it (see FakeSession).
  static bool HomeUsable() { return FakeSession::Possible(); }

  TempDir dir_;
  CHostCommands commands_;
  RecordingResponder responder_;
  std::vector<Json::Value> sent_;
};

TEST_F(HostCommandsTest, MissingOrMistypedValuesAnswerInvalidRequest) {
  struct Case {
    const char* action;
    const char* data;
  };
  const Case cases[] = {
      {"execute", R"({})"},
      {"execute", R"([])"},
      {"execute", R"({"cmd_line":5,"is_show":1,"is_wait":0})"},
      {"execute", R"({"cmd_line":"x","is_show":"1","is_wait":0})"},
      {"execute", R"({"cmd_line":"x","is_show":1.5,"is_wait":0})"},
      {"execute", R"({"cmd_line":"x","is_show":1})"},
      {"execute", R"({"cmd_line":"x","is_show":1,"is_wait":true})"},
      {"wakeonlan", R"({"pcs":5})"},
      {"wakeonlan", R"({"pcs":{"a":1}})"},
      {"wakeonlan", R"({})"},
      {"folder_files", R"({"folder":"E:\\"})"},
      {"folder_files", R"({"filter":3})"},
      {"folder_files", R"("exe")"},
      {"open_game_folder", R"({})"},  // no package ids
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.action) + " " + c.data);
    responder_.answers.clear();
    EXPECT_TRUE(Run(c.action, c.data));
    ASSERT_EQ(responder_.answers.size(), 1u);
    const Answer& a = responder_.answers[0];
    EXPECT_EQ(a.action, c.action);
    EXPECT_EQ(a.target, "web");
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.data["message"].asString(), "Invalid request");
  }
  EXPECT_TRUE(sent_.empty());
}

TEST_F(HostCommandsTest, OtherActionsGoToTheNextHandler) {
  EXPECT_FALSE(Run("extract_icon", R"({"file":"C:\\x.exe"})"));
  RecordingNext next;
  commands_.SetNext(&next);
  EXPECT_TRUE(Run("extract_icon", R"({"file":"C:\\x.exe"})"));
  EXPECT_TRUE(Run("Ewelink_Switch", R"({})"));
  // Known actions match without regard to case and never reach the next handler.
  EXPECT_TRUE(Run("WakeOnLan", R"({"pcs":[]})"));
  EXPECT_EQ(next.actions, (std::vector<std::string>{"extract_icon", "Ewelink_Switch"}));
  ASSERT_EQ(responder_.answers.size(), 1u);
  EXPECT_EQ(responder_.answers[0].data["message"].asString(), "Wake on lan command {\"pcs\":[]}\n");
}

// The program runs as the session's user with the session's variables, its arguments split by
// the Windows rules and never seen by a shell.
TEST_F(HostCommandsTest, ExecuteAnswersFirstThenStartsInTheSession) {
  if (!HomeUsable()) GTEST_SKIP() << "no desktop session of a regular user can be made here";
  fs::permissions(dir_.path(), fs::perms::all);
  const fs::path probe = dir_ / "probe.sh";
  MakeExecutable(
      probe,
      "{ printf '%s\\n' \"$1\"; echo \"D=$DISPLAY S=$SECRET\"; pwd; readlink /proc/$$/fd/2; } "
      "> \"$2.tmp\" && "
      "mv \"$2.tmp\" \"$2\"\n");
  const fs::path early = dir_ / "early.txt";
  const fs::path out = dir_ / "out.txt";
  const std::string line_early = "/bin/sh " + probe.string() + " x " + early.string();
  const std::string line = "/bin/sh \"" + probe.string() + "\" \"a;b $(x) | y\" " + out.string();

  // No session process: answered, nothing started.
  UseSessionNames(SessionName());
  RunExecute(line_early, 0, 1);
  FakeSession session(dir_.path(), SessionName(), {"DISPLAY=:77", "SECRET=no"});
  ASSERT_GT(session.pid(), 0);

  RunExecute(line, 1, 1);  // shown: no window here, the streams stay on /dev/null
  ASSERT_TRUE(WaitFor([&] { return fs::exists(out); }, std::chrono::seconds(20)));
  // The session's user's home folder is where it starts.
  EXPECT_EQ(ReadFile(out), std::string("a;b $(x) | y\nD=:77 S=\n") +
                               FakeSession::OwnerHome().string() + "\n/dev/null\n");
  EXPECT_FALSE(fs::exists(early));

  ASSERT_EQ(responder_.answers.size(), 2u);
  EXPECT_TRUE(responder_.answers[1].ok);
  EXPECT_EQ(responder_.answers[0].data["message"].asString(), line_early + " executed");
  EXPECT_EQ(responder_.answers[1].data["message"].asString(), line + " executed");
  EXPECT_NE(Log().find("Wss: execute, cmdline=" + line + ", show=true, wait=true"),
            std::string::npos);
}

TEST_F(HostCommandsTest, ExecuteRefusesEmptyAndOverlongLinesInsteadOfCutting) {
  if (!HomeUsable()) GTEST_SKIP() << "no desktop session of a regular user can be made here";
  fs::permissions(dir_.path(), fs::perms::all);
  FakeSession session(dir_.path(), SessionName(), {"DISPLAY=:1"});
  ASSERT_GT(session.pid(), 0);
  UseSessionNames(SessionName());
  const fs::path cut = dir_ / "cut.txt";
  const fs::path marker = dir_ / "marker.txt";
  // Cut at 4096 units this would still be a line that writes `cut`.
  const std::string overlong =
      "/bin/sh -c \"echo > " + cut.string() + "\" " + std::string(5000, 'x');
  RunExecute(overlong, 1, 0);
  RunExecute("", 1, 0);
  RunExecute("/bin/sh -c \"echo > " + cut.string() + std::string(1, '\0') + "x\"", 1, 0);
  RunExecute("/bin/sh -c \"echo > " + marker.string() + "\"", 1, 0);
  ASSERT_TRUE(WaitFor([&] { return fs::exists(marker); }, std::chrono::seconds(20)));
  EXPECT_FALSE(fs::exists(cut));

  ASSERT_EQ(responder_.answers.size(), 4u);
  EXPECT_EQ(responder_.answers[0].data["message"].asString(), overlong + " executed");
  EXPECT_EQ(responder_.answers[1].data["message"].asString(), " executed");
  const std::string log = Log();
  EXPECT_NE(
      log.find("command line of " + std::to_string(overlong.size()) + " UTF-16 units refused"),
      std::string::npos);
  EXPECT_NE(log.find("command line with a NUL character refused"), std::string::npos);
  EXPECT_NE(log.find("show=true, wait=false"), std::string::npos);
}

TEST_F(HostCommandsTest, OpenGameFolderShowsEachMappedFolderAsOneArgument) {
  if (!HomeUsable()) GTEST_SKIP() << "no desktop session of a regular user can be made here";
  fs::permissions(dir_.path(), fs::perms::all);
  CAccountSettings settings;
  CPackageDatabase packages;
  ASSERT_EQ(packages.OpenFile(dir_ / "Package.db", settings, 0), 1);
  std::vector<int> update, installed;
  ASSERT_EQ(
      packages.ImportGameList("<?xml version=\"1.0\" encoding=\"utf-8\"?><Idc><Packages>"
                              "<Package ID=\"10001\" Name=\"Dota\" Class=\"MOBA\" Version=\"1\"/>"
                              "<Package ID=\"10002\" Name=\"Q\" Class=\"MOBA\" Version=\"1\"/>"
                              "<Package ID=\"10003\" Name=\"Far\" Class=\"MOBA\" Version=\"1\"/>"
                              "</Packages><configure x=\"1\"/></Idc>",
                              update, installed),
      1);
  // A quote and blanks in the folder name must not make a second argument.
  const std::string odd = "Dota \"2\" x";
  ASSERT_EQ(
      packages.SetLocalPaths(
          {{10001, "E:\\Games\\" + odd}, {10002, "E:\\Games\\Dota"}, {10003, "Q:\\Games\\Far"}}),
      1);
  MapDrive('E', dir_ / "e");
  fs::create_directories(dir_ / "e" / "Games" / odd);
  fs::create_directories(dir_ / "e" / "Games" / "Dota");
  commands_.SetPackages(&packages);

  const fs::path opener = dir_ / "opener";
  MakeExecutable(opener, "#!/bin/sh\nprintf '%s|%s\\n' \"$#\" \"$1\" >> \"" +
                             (dir_ / "opened").string() + "\"\n");
  commands_.SetFolderOpener(opener.string());
  FakeSession session(dir_.path(), SessionName(), {"DISPLAY=:1"});
  ASSERT_GT(session.pid(), 0);
  UseSessionNames(SessionName());

  EXPECT_TRUE(
      Run("open_game_folder", R"({"pkg_id":[10001,10003,555,10002]})", {10001, 10003, 555, 10002}));
  EXPECT_TRUE(responder_.answers.empty());
  const std::string want1 = "1|" + (dir_ / "e" / "Games" / odd).string() + "\n";
  const std::string want2 = "1|" + (dir_ / "e" / "Games" / "Dota").string() + "\n";
  ASSERT_TRUE(WaitFor([&] {
    const std::string got = fs::exists(dir_ / "opened") ? ReadFile(dir_ / "opened") : "";
    return got.size() >= want1.size() + want2.size();
  }));
  const std::string got = ReadFile(dir_ / "opened");
  EXPECT_TRUE(got == want1 + want2 || got == want2 + want1) << got;
  const std::string log = Log();
  EXPECT_NE(log.find("Open game folder [E:\\Games\\" + odd + "]"), std::string::npos);
  EXPECT_NE(log.find("Open game folder [Q:\\Games\\Far]"), std::string::npos);
  EXPECT_NE(log.find("Open game folder [E:\\Games\\Dota]"), std::string::npos);
}

TEST(WakeOnLanMacTest, OnlySixHexPairsOfSeventeenCharacters) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {"00:11:22:33:44:55", true},  {"aa:BB:cc:DD:ee:FF", true},   {"", false},
      {"00:11:22:33:44", false},    {"00:11:22:33:44:55:", false}, {"00-11-22-33-44-55", false},
      {"0g:11:22:33:44:55", false}, {"001:1:22:33:44:55", false},  {" 0:11:22:33:44:55", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseWakeOnLanMac(c.text).has_value(), c.ok) << c.text;
  }
  const auto mac = ParseWakeOnLanMac("aa:BB:cc:DD:ee:FF");
  ASSERT_TRUE(mac);
  EXPECT_EQ(*mac, (std::array<uint8_t, 6>{0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}));
  const std::vector<uint8_t> packet = MagicPacket(*mac);
  ASSERT_EQ(packet.size(), 108u);
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(packet[i], 0xFF);
  for (size_t i = 6; i < 102; ++i) EXPECT_EQ(packet[i], (*mac)[(i - 6) % 6]) << i;
  for (size_t i = 102; i < 108; ++i) EXPECT_EQ(packet[i], 0);
  EXPECT_EQ(SendWakeOnLan("00-11-22-33-44-55"), 0);
}

struct Datagram {
  std::string destination;
  std::vector<uint8_t> bytes;
};

// Receives `count` datagrams on UDP 4000 inside the namespace, with the address each was sent
// to; fewer when the deadline passes. `bound` is set once the socket listens.
std::vector<Datagram> Receive(int netns, size_t count, std::promise<bool>& bound) {
  std::vector<Datagram> got;
  if (!testing::VethPair::Enter(netns)) {
    bound.set_value(false);
    return got;
  }
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(kWakeOnLanPort);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
    bound.set_value(false);
    if (fd >= 0) close(fd);
    return got;
  }
  bound.set_value(true);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    uint8_t buffer[2048];
    alignas(cmsghdr) char control[256];
    iovec io{buffer, sizeof buffer};
    msghdr msg{};
    msg.msg_iov = &io;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(fd, &msg, 0);
    if (n < 0) continue;
    Datagram d;
    d.bytes.assign(buffer, buffer + n);
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        in_pktinfo info;
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &info.ipi_addr, text, sizeof text);
        d.destination = text;
      }
    }
    got.push_back(std::move(d));
  }
  close(fd);
  return got;
}

TEST_F(HostCommandsTest, WakeOnLanReachesTheLinkByBothBroadcasts) {
  if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  // The sender's only interface is 10.213.7.1/24; the receiver listens at 10.213.7.2.
  testing::VethPair link("cvw", "10.213.7");
  if (!link.error().empty()) GTEST_SKIP() << "network namespaces unavailable: " << link.error();

  std::promise<bool> bound;
  std::future<bool> ready = bound.get_future();
  std::future<std::vector<Datagram>> received =
      std::async(std::launch::async, [&] { return Receive(link.b(), 4, bound); });
  ASSERT_TRUE(ready.get());

  // The first command sends for one element only: a two-value element and a bad address are
  // logged but send nothing. The second marks the end of the first.
  std::thread sender([&] {
    if (!testing::VethPair::Enter(link.a())) return;
    Run("wakeonlan", R"({"pcs":[["pc1","10.0.0.5","00-11-22-33-44-55"],["pc2","10.0.0.6"],)"
                     R"(["pc3",7,"zz-11-22-33-44-55"],["pc4",2.5,"00-11-22-33-44-5"],"x",[1]]})");
    Run("wakeonlan", R"({"pcs":[[0,"end","66:77:88:99:aa:bb"]]})");
  });
  sender.join();
  const std::vector<Datagram> got = received.get();

  const std::vector<uint8_t> first = MagicPacket({0x00, 0x11, 0x22, 0x33, 0x44, 0x55});
  const std::vector<uint8_t> second = MagicPacket({0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB});
  ASSERT_EQ(got.size(), 4u);
  std::vector<std::string> first_to, second_to;
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(got[i].bytes, first) << i;
    first_to.push_back(got[i].destination);
    EXPECT_EQ(got[i + 2].bytes, second) << i;
    second_to.push_back(got[i + 2].destination);
  }
  std::sort(first_to.begin(), first_to.end());
  EXPECT_EQ(first_to, (std::vector<std::string>{"10.213.7.255", "255.255.255.255"}));
  std::sort(second_to.begin(), second_to.end());
  EXPECT_EQ(second_to, first_to);

  ASSERT_EQ(responder_.answers.size(), 2u);
  EXPECT_TRUE(responder_.answers[0].ok);
  EXPECT_EQ(responder_.answers[0].data["message"].asString(),
            "Wake on lan command {\"pcs\":[[\"pc1\",\"10.0.0.5\",\"00-11-22-33-44-55\"],"
            "[\"pc2\",\"10.0.0.6\"],[\"pc3\",7,\"zz-11-22-33-44-55\"],"
            "[\"pc4\",2.5,\"00-11-22-33-44-5\"],\"x\",[1]]}\n");
  const std::string log = Log();
  for (const char* line :
       {"WOL [10.0.0.5][00:11:22:33:44:55]", "WOL [10.0.0.6][]", "WOL [7][zz:11:22:33:44:55]",
        "WOL [2.500000][00:11:22:33:44:5]", "WOL [end][66:77:88:99:aa:bb]"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
}

// A drive E with a folder of games beside folders that must stay out of reach.
class FolderFilesTest : public HostCommandsTest {
 protected:
  void SetUp() override {
    HostCommandsTest::SetUp();
    const fs::path games = dir_ / "e" / "Games";
    fs::create_directories(games / "alpha");
    fs::create_directories(games / "Zeta");
    for (const char* name : {"Setup.EXE", "readme", "lib.dll", "notes.txt", "b.exe", "trail."}) {
      WriteFile(games / name, "x");
    }
    fs::create_directories(dir_ / "outside");
    WriteFile(dir_ / "outside" / "secret.exe", "x");
    fs::create_directory_symlink(games / "alpha", games / "inside");
    fs::create_directory_symlink(dir_ / "outside", games / "out");
    fs::create_symlink(dir_ / "outside" / "secret.exe", games / "leak.exe");
    fs::create_symlink(games / "lib.dll", games / "alias.dll");
    MapDrive('E', dir_ / "e");
  }

  // "name:type" of each entry, in answer order.
  std::vector<std::string> List(const std::string& data, std::string* filter = nullptr,
                                std::string* folder = nullptr) {
    responder_.answers.clear();
    Run("folder_files", data);
    EXPECT_EQ(responder_.answers.size(), 1u);
    if (responder_.answers.empty()) return {};
    const Answer& a = responder_.answers[0];
    EXPECT_TRUE(a.ok);
    if (filter) *filter = a.data["filter"].asString();
    if (folder) *folder = a.data["folder"].asString();
    EXPECT_TRUE(a.data["files"].isArray());
    std::vector<std::string> out;
    for (const Json::Value& e : a.data["files"]) {
      out.push_back(e["name"].asString() + ":" + std::to_string(e["file_type"].asInt()));
    }
    return out;
  }
};

TEST_F(FolderFilesTest, FoldersFirstThenTheFilesTheFilterSelects) {
  using V = std::vector<std::string>;
  const V folders = {"alpha:1", "inside:1", "Zeta:1"};
  struct Case {
    const char* data;
    const char* filter;
    V files;
  };
  const Case cases[] = {
      {R"({"folder":"E:\\Games","filter":"*"})",
       "*,",
       {"alias.dll:2", "b.exe:2", "lib.dll:2", "notes.txt:2", "readme:2", "Setup.EXE:2",
        "trail.:2"}},
      {R"({"folder":"E:\\Games","filter":"exe,dll"})",
       "exe,dll,",
       {"alias.dll:2", "b.exe:2", "lib.dll:2", "Setup.EXE:2"}},
      // Matching is by substring of the lower-cased extension: "xe," is inside "exe,".
      {R"({"folder":"e:/games","filter":"txt"})", "txt,", {"notes.txt:2"}},
      {R"({"folder":"E:\\Games","filter":"EXE"})", "EXE,", {}},
      {R"({"folder":"E:\\Games","filter":""})", ",", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    std::string filter, folder;
    V want = folders;
    want.insert(want.end(), c.files.begin(), c.files.end());
    EXPECT_EQ(List(c.data, &filter, &folder), want);
    EXPECT_EQ(filter, c.filter);
    EXPECT_EQ(folder, Parse(c.data)["folder"].asString());
  }
}

TEST_F(FolderFilesTest, NothingOutsideAMappedRootIsListed) {
  fs::create_directories(dir_ / "drives");  // no default folder for other letters
  const char* cases[] = {
      R"({"folder":"E:\\Games\\..\\..","filter":"*"})",
      R"({"folder":"E:\\Games\\..","filter":"*"})",
      R"({"folder":"Q:\\Games","filter":"*"})",       // unmapped drive
      R"({"folder":"E:\\Games\\out","filter":"*"})",  // a link leaving the root
      R"({"folder":"E:\\Missing","filter":"*"})",
      R"({"folder":"E:\\Games\\readme","filter":"*"})",  // a file, not a folder
      R"({"folder":"\\\\nas\\games","filter":"*"})",
      R"({"folder":"Games","filter":"*"})",
      R"({"folder":7,"filter":"*"})",
  };
  for (const char* data : cases) {
    SCOPED_TRACE(data);
    EXPECT_EQ(List(data), std::vector<std::string>{});
  }
  // Through a link that stays inside: listed like the folder it names.
  EXPECT_EQ(List(R"({"folder":"E:\\Games\\inside","filter":"*"})"), std::vector<std::string>{});
  WriteFile(dir_ / "e" / "Games" / "alpha" / "a.exe", "x");
  EXPECT_EQ(List(R"({"folder":"E:\\Games\\inside","filter":"*"})"),
            std::vector<std::string>{"a.exe:2"});
  EXPECT_EQ(List(R"({"folder":"E:\\","filter":"*"})"), std::vector<std::string>{"Games:1"});
}

TEST_F(FolderFilesTest, WithoutAFolderTheDrivesWithAnExistingRootFromC) {
  fs::create_directories(dir_ / "a");
  fs::create_directories(dir_ / "c");
  fs::create_directories(dir_ / "drives" / "G");
  MapDrive('A', dir_ / "a");
  MapDrive('C', dir_ / "c");
  MapDrive('D', dir_ / "not-there");
  std::string folder = "?";
  EXPECT_EQ(List(R"({"filter":"*"})", nullptr, &folder),
            (std::vector<std::string>{"C::0", "E::0", "G::0"}));
  EXPECT_EQ(folder, "");
}

class NovncTest : public HostCommandsTest {
 protected:
  void SetUp() override {
    HostCommandsTest::SetUp();
    fs::create_directories(dir_ / "novnc");
    for (const char* name : {"start-novnc.sh", "stop-novnc.sh"}) {
      // Not executable: the scripts run through /bin/sh.
      WriteFile(dir_ / "novnc" / name,
                std::string("{ printf '%s\\n' \"$0\" \"$#\" \"$@\"; pwd; } > ") + name + ".out\n");
    }
  }
  std::string Out(const char* name) {
    const fs::path file = dir_ / "novnc" / (std::string(name) + ".out");
    if (!fs::exists(file)) return "";
    std::string text = ReadFile(file);
    fs::remove(file);
    return text;
  }
  void ExpectAnswer(const char* action) {
    ASSERT_EQ(sent_.size(), 1u);
    Json::Value want(Json::objectValue);
    want["action"] = action;
    want["version"] = 2;
    want["from"] = "server";
    want["target"] = "web";
    want["type"] = "response";
    want["status"] = "success";
    want["message"] = "";
    want["data"]["pc_name"] = ComputerName();
    EXPECT_EQ(sent_[0], want);
    EXPECT_TRUE(responder_.answers.empty());
    sent_.clear();
  }
};

TEST_F(NovncTest, StartRunsTheScriptWithHostAndAccountAsArguments) {
  const std::string script = (dir_ / "novnc" / "start-novnc.sh").string();
  const std::string folder = (dir_ / "novnc").string();
  struct Case {
    const char* data;
    std::string out;  // "" when nothing may run
  };
  const Case cases[] = {
      {R"({"vnc_server_code":"s7","license":"acc-01"})",
       script + "\n2\n" + CloudHost("s7") + "\nacc-01\n" + folder + "\n"},
      {R"({"vnc_server_code":5,"license":null})",
       script + "\n2\n" + CloudHost("cp") + "\n\n" + folder + "\n"},
      {R"([])", script + "\n2\n" + CloudHost("cp") + "\n\n" + folder + "\n"},
      {R"({"vnc_server_code":"s7&calc","license":"a"})", ""},
      {R"({"vnc_server_code":"s7","license":"a\" b"})", ""},
      {R"({"vnc_server_code":"s7","license":"a;reboot"})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    EXPECT_TRUE(Run("novnc_start", c.data));
    EXPECT_EQ(Out("start-novnc.sh"), c.out);
    ExpectAnswer("novnc_start");
  }
  const std::string log = Log();
  EXPECT_NE(log.find("Receive novnc_start command"), std::string::npos);
  EXPECT_NE(log.find("\"" + script + "\" " + CloudHost("s7") + " acc-01"), std::string::npos);
}

TEST_F(NovncTest, EnableVncZeroKeepsTheStartScriptOnlyFromRunning) {
  WritePrivateProfileString("Config", "EnableVnc", "0", ZizaVirazeIniPath());
  EXPECT_TRUE(Run("novnc_start", R"({"vnc_server_code":"s7","license":"acc"})"));
  EXPECT_EQ(Out("start-novnc.sh"), "");
  ExpectAnswer("novnc_start");

  EXPECT_TRUE(Run("NOVNC_STOP", R"({"x":1})"));
  EXPECT_EQ(Out("stop-novnc.sh"), (dir_ / "novnc" / "stop-novnc.sh").string() + "\n0\n" +
                                      (dir_ / "novnc").string() + "\n");
  ExpectAnswer("novnc_stop");
  EXPECT_NE(Log().find("Receive novnc_stop command"), std::string::npos);

  // Without its script the stop still answers.
  fs::remove(dir_ / "novnc" / "stop-novnc.sh");
  EXPECT_TRUE(Run("novnc_stop", "{}"));
  ExpectAnswer("novnc_stop");
}

TEST_F(NovncTest, AScriptThatNeverEndsIsStoppedAndTheAnswerStillGoesOut) {
  commands_.SetScriptLimit(std::chrono::milliseconds(300));
  struct Case {
    const char* action;
    const char* script;
    const char* data;
  } cases[] = {
      {"novnc_start", "start-novnc.sh", R"({"vnc_server_code":"s7","license":"acc"})"},
      {"novnc_stop", "stop-novnc.sh", "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    const fs::path script = dir_ / "novnc" / c.script;
    const fs::path pid_file = dir_ / "novnc" / (std::string(c.script) + ".pid");
    WriteFile(script, std::string("echo $$ > ") + c.script + ".pid\nexec sleep 600\n");
    auto run = std::async(std::launch::async, [&] { return Run(c.action, c.data); });
    ASSERT_TRUE(WaitFor([&] { return !ReadFile(pid_file).empty(); }));
    const pid_t pid = std::stoi(ReadFile(pid_file));
    const bool returned = run.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    if (!returned) kill(pid, SIGKILL);  // lets the hung wait end, so the failure is reported
    EXPECT_TRUE(returned);
    EXPECT_TRUE(run.get());
    ExpectAnswer(c.action);
    // Killed and reaped: nothing of it is left.
    EXPECT_EQ(kill(pid, 0), -1);
    EXPECT_NE(Log().find(script.string() + " did not end within 300 ms and was stopped"),
              std::string::npos);
  }
}

}  // namespace
}  // namespace corvane
