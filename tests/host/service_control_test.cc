// The control channel end to end: a running CServiceControl on 127.0.0.1 (port 0), driven by
// raw sockets that speak the wire format, and by CServiceControlClient.
#include "host/service_control.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/control_ports.h"
#include "host/log.h"
#include "host/outbound_connector.h"
#include "host/service_control_client.h"
#include "host/settings.h"
#include "host/socket_io.h"
#include "platform/ini_file.h"
#include "platform/program_folder.h"
#include "platform/socket_owner.h"
#include "support/log_reader.h"
#include "support/loopback_listener.h"
#include "support/temp_dir.h"

namespace corvane {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WaitFor;

// A pool that is never started: for services that only carry a running flag.
CWorkerPool& UnstartedPool() {
  // A function-local static, made on first use and never started, so nothing is ever run on it.
  static CWorkerPool pool;
  return pool;
}

// Bounds every blocking read of the test side.
class ReadBound : public CServiceBasic {
 public:
  // SetRunning(true) without Start makes Running() true for reads handed this object, and the idle
  // timeout of 5 bounds how long they wait.
  ReadBound() : CServiceBasic(UnstartedPool()) {
    SetRunning(true);
    SetIdleTimeout(5);
  }
  // Never called: the service never starts and its pool never runs.
  void HandleJob(WorkerJob&) override {}
};

class FakeLifecycle : public IServiceLifecycle {
 public:
  // Each call appends its name under mu and sets running, which GameServerRunning reads without
  // the lock.
  int StartServices() override {
    std::lock_guard<std::mutex> lock(mu);
    calls.push_back("start");
    running = true;
    return 1;
  }
  int StopServices() override {
    std::lock_guard<std::mutex> lock(mu);
    calls.push_back("stop");
    running = false;
    return 1;
  }
  bool GameServerRunning() override { return running.load(); }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mu);
    // A copy taken under the lock, so the caller compares it while handlers may still append.
    return calls;
  }
  std::atomic<bool> running{false};
  std::mutex mu;
  std::vector<std::string> calls;
};

// What the other parts would register; records what reached them.
struct FakeCommands {
  void RegisterOn(CControlCommands& commands) {
    // Answers the new count: the first refresh replies 1, the second 2.
    commands.Register(kCmdRefresh,
                      [this](const ControlRequest&, std::string*) -> long { return ++refreshes; });
    // Copies summary when called, so a test may change summary before StartControl.
    commands.Register(kCmdTransferSummary, [this](const ControlRequest&, std::string* text) {
      *text = summary;
      return 1L;
    });
    commands.Register(kCmdUpgradeUrl, [](const ControlRequest&, std::string* text) {
      *text = "https://cp.example/api/upgrade.php";
      return 1L;
    });
    // Keeps the request text and replies 7, a value the tests look for in the answer line.
    commands.Register(kCmdUpdatePackageField, [this](const ControlRequest& r, std::string*) {
      std::lock_guard<std::mutex> lock(mu);
      last_fields = r.text;
      return 7L;
    });
    commands.Register(kCmdSeedingStatusText, [](const ControlRequest& r, std::string* text) {
      *text = "status of " + r.text;
      return 1L;
    });
  }
  std::atomic<long> refreshes{0};
  std::string summary = "D:1.0KB/U:2.0KB Peers 1/2";
  std::mutex mu;
  std::string last_fields;
};

// One event as read off the wire: its four numbers, and a text block when the message carries one.
struct Event {
  ControlLine line;
  bool has_text = false;
  std::string text;
};

// A client speaking the wire directly.
class RawClient {
 public:
  explicit RawClient(int port, const char* bind_address = nullptr) {
    sock_ = CreateTcpSocket();
    if (bind_address != nullptr) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      inet_pton(AF_INET, bind_address, &local.sin_addr);
      bind(sock_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    }
    // ConnectDirect also tunes the socket; connected() reports whether the connect worked.
    connected_ = ConnectDirect(sock_, "127.0.0.1", port) == 1;
  }
  ~RawClient() { Close(); }
  void Close() {
    // Setting -1 lets the destructor call Close again without closing twice.
    if (sock_ >= 0) close(sock_);
    sock_ = -1;
  }
  bool connected() const { return connected_; }
  int socket() const { return sock_; }

  // Reads the greeting and sends the role.
  std::string Open(const char* role) {
    std::string greeting = Line();
    Send(role);
    return greeting;
  }
  void Send(const std::string& bytes) { SendAll(sock_, bytes.data(), bytes.size()); }
  std::string Line() {
    char line[kControlLineBuffer];
    if (ReadLine(&bound_, sock_, line, sizeof line) != 1) return "<none>";
    return line;
  }
  std::string Text() {
    std::string text;
    // A text block is lines ended by a lone "." line, as the requests in these tests send them.
    if (!ReadTextBlock(&bound_, sock_, &text)) return "<none>";
    return text;
  }
  Event ReadEvent() {
    Event e;
    std::string line = Line();
    e.line = ParseControlLine(line.c_str());
    // EventHasText decides from the target and message whether a text block follows; reading it
    // keeps the next ReadEvent on an event line.
    e.has_text = EventHasText(e.line.n[0], e.line.n[1]);
    if (e.has_text) e.text = Text();
    return e;
  }
  // True when nothing arrives within `ms`.
  bool Quiet(int ms) { return WaitReadableFor(sock_, ms) == 0; }
  // True when the service closed the connection without sending anything.
  bool ClosedWithoutData() {
    // True only when data becomes readable within 5000 ms and recv then sees end of stream; a byte
    // sent first makes it false.
    char byte;
    return WaitReadableFor(sock_, 5000) == 1 && recv(sock_, &byte, 1, 0) == 0;
  }

 private:
  int sock_ = -1;
  bool connected_ = false;
  ReadBound bound_;
};

std::string Cmd(uint32_t kind, uint32_t command, uint32_t parameter, uint32_t value) {
  // Formats kind, command, parameter and value as one control line in the wire format.
  return FormatControlLine(kind, command, parameter, value);
}

class ServiceControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The program folder is set first, so the ini, the log and the greeting path all point into
    // the temporary directory.
    SetProgramFolderForTesting(dir_.path());
    pool_.StartPool();
    // Lifecycle commands are registered before the fakes, on the same registry the control is
    // given.
    RegisterLifecycleCommands(registry_, lifecycle_);
    commands_.RegisterOn(registry_);
    control_ = std::make_unique<CServiceControl>(pool_, registry_, &lifecycle_);
    // Port 0 lets the bind take a free port, which Port() then reports.
    control_->SetPorts({0});
  }
  void TearDown() override {
    // The control is destroyed before the pool it was given is stopped.
    control_.reset();
    pool_.StopPool();
  }
  void StartControl() {
    ASSERT_EQ(control_->Start(), 1);
    // Start runs StartServices on a pool task.
    ASSERT_TRUE(WaitFor([&] { return lifecycle_.Calls().size() == 1; }));
  }
  std::string Log() { return testing::ReadLogFiles(dir_.path()); }
  // The service greets with the program's path and CRLF; tests compare the first line against it.
  std::string Greeting() const { return ProgramPath().string() + "\r\n"; }

  TempDir dir_;
  CWorkerPool pool_;
  FakeLifecycle lifecycle_;
  FakeCommands commands_;
  CControlCommands registry_;
  std::unique_ptr<CServiceControl> control_;
};

TEST_F(ServiceControlTest, ControlPortsComeFromTheProgramsOwnIni) {
  struct Case {
    const char* first;  // null: the key is absent
    const char* count;
    int expect_first;
    size_t expect_count;
  };
  // Absent keys give first 8001 and 20 ports. A first port of 0 or 70000 falls back to 8001; a
  // count of 0 or -4 becomes 1; 65535 with a count of 5 gives one port, since the span may not
  // pass 65535.
  const Case cases[] = {
      {nullptr, nullptr, 8001, 20}, {"9100", "3", 9100, 3}, {"0", "3", 8001, 3},
      {"70000", "2", 8001, 2},      {"9100", "0", 9100, 1}, {"65535", "5", 65535, 1},
      {"x", "-4", 8001, 1},
  };
  for (const Case& c : cases) {
    // Each case starts from an ini without either key.
    std::filesystem::remove(OwnIniPath());
    if (c.first)
      WritePrivateProfileString(kSectionControl, kKeyControlFirstPort, c.first, OwnIniPath());
    if (c.count)
      WritePrivateProfileString(kSectionControl, kKeyControlPortCount, c.count, OwnIniPath());
    const std::vector<int> ports = ConfiguredControlPorts();
    ASSERT_EQ(ports.size(), c.expect_count) << (c.first ? c.first : "-");
    EXPECT_EQ(ports.front(), c.expect_first);
    // The ports run from first to first + count - 1: 9100 and 3 end at 9102.
    EXPECT_EQ(ports.back(), c.expect_first + static_cast<int>(c.expect_count) - 1);
  }
}

TEST_F(ServiceControlTest, GreetingAndTheFourKinds) {
  StartControl();
  RawClient client(control_->Port());
  ASSERT_TRUE(client.connected());
  // Open returns the greeting read before the role was sent.
  EXPECT_EQ(client.Open(kRoleCommand), Greeting());

  client.Send(Cmd(kKindPlain, kCmdServerRunning, 0, 0));
  // The lifecycle is running after StartControl, so this answers 1.
  EXPECT_EQ(client.Line(), "1\r\n");

  // A text-in request: the command line, then the block lines, then a lone "."; the fake replies 7
  // and keeps the block without its end marker.
  client.Send(Cmd(kKindTextIn, kCmdUpdatePackageField, 0, 12345) + "10001\t2\t3\tname\r\n.\r\n");
  EXPECT_EQ(client.Line(), "7\r\n");
  {
    std::lock_guard<std::mutex> lock(commands_.mu);
    EXPECT_EQ(commands_.last_fields, "10001\t2\t3\tname");
  }

  // For text-out, the parameter is the reply's capacity; the answer line comes first, then the
  // text block.
  client.Send(Cmd(kKindTextOut, kCmdUpgradeUrl, 1024, 0));
  EXPECT_EQ(client.Line(), "1\r\n");
  EXPECT_EQ(client.Text(), "https://cp.example/api/upgrade.php");

  client.Send(Cmd(kKindTextInOut, kCmdSeedingStatusText, 12, 0) + "10001\r\n.\r\n");
  EXPECT_EQ(client.Line(), "1\r\n");
  // "status of 10001" has 15 characters; a capacity of 12 keeps "status of 10".
  EXPECT_EQ(client.Text(), "status of 10");  // cut to the capacity of 12

  // Commands nobody registered: those answering a result of their own say 0, those fixed at
  // 1 say 1 (with an empty text), and so does an unknown command.
  client.Send(Cmd(kKindPlain, kCmdQueueUpload, 0, 10001));
  EXPECT_EQ(client.Line(), "0\r\n");
  client.Send(Cmd(kKindPlain, kCmdGameListChanged, 0, 0));
  EXPECT_EQ(client.Line(), "1\r\n");
  client.Send(Cmd(kKindTextOut, kCmdPeerLine, 64, 0));
  EXPECT_EQ(client.Line(), "1\r\n");
  EXPECT_EQ(client.Text(), "");
  client.Send(Cmd(kKindPlain, 999, 0, 0));
  EXPECT_EQ(client.Line(), "1\r\n");
}

TEST_F(ServiceControlTest, CommandZeroAndLinesWithoutNumbersAnswerExactlyOneLine) {
  StartControl();
  RawClient client(control_->Port());
  client.Open("client2server\r\n");  // the role is compared without regard to case
  // Three lines in one send: a refresh, a line of free text, and a server-running query.
  client.Send(Cmd(kKindPlain, kCmdRefresh, 0, 0) + "hello there\r\n" +
              Cmd(kKindPlain, kCmdServerRunning, 0, 0));
  EXPECT_EQ(client.Line(), "1\r\n");
  EXPECT_EQ(client.Line(), "2\r\n");  // the second refresh: the text line was command 0
  EXPECT_EQ(client.Line(), "1\r\n");  // still in step
  // Exactly three answers, nothing left over.
  EXPECT_TRUE(client.Quiet(100));
  EXPECT_EQ(commands_.refreshes.load(), 2);
}

TEST_F(ServiceControlTest, ReplyCapacityIsCutAndCapped) {
  commands_.summary = "ДесятьБуквДесятьБукв";  // twenty Cyrillic characters
  StartControl();
  RawClient client(control_->Port());
  client.Open(kRoleCommand);
  // Capacity 10 against a summary of twenty characters.
  client.Send(Cmd(kKindTextOut, kCmdTransferSummary, 10, 0));
  EXPECT_EQ(client.Line(), "1\r\n");
  // Ten characters come back, twenty bytes in UTF-8, so the capacity counts characters, not bytes.
  EXPECT_EQ(client.Text(), "ДесятьБукв");

  // A capacity of 4 GiB is refused, not allocated; the stream stays in step.
  client.Send("4294967294,5,4294967296,0\r\n");
  // The refused request still gets its answer line and an empty text block, so the next command
  // reads its own answer.
  EXPECT_EQ(client.Line(), "0\r\n");
  EXPECT_EQ(client.Text(), "");
  client.Send(Cmd(kKindPlain, kCmdServerRunning, 0, 0));
  EXPECT_EQ(client.Line(), "1\r\n");
}

TEST_F(ServiceControlTest, BadPeersAndBrokenRequestsLeaveOtherClientsServed) {
  StartControl();
  const int port = control_->Port();

  RawClient stranger(port, "127.0.0.2");
  ASSERT_TRUE(stranger.connected());
  EXPECT_TRUE(stranger.ClosedWithoutData());

  RawClient half(port);
  half.Open(kRoleCommand);
  // This handler stays blocked in its read; the good client below must not wait for it.
  half.Send("0,17,");  // half a line, then silence

  RawClient unterminated(port);
  unterminated.Open(kRoleCommand);
  // The block lacks its lone "." end line, and the connection closes right after.
  unterminated.Send(Cmd(kKindTextIn, kCmdUpdatePackageField, 0, 0) + "no end of block\r\n");
  unterminated.Close();

  RawClient good(port);
  good.Open(kRoleCommand);
  good.Send(Cmd(kKindPlain, kCmdServerRunning, 0, 0));
  EXPECT_EQ(good.Line(), "1\r\n");
  {
    std::lock_guard<std::mutex> lock(commands_.mu);
    EXPECT_EQ(commands_.last_fields, "");  // the unterminated block never reached the handler
  }
}

TEST_F(ServiceControlTest, MessageBoxBacklogKeepsTenForTheNextManager) {
  StartControl();
  // Eleven message boxes while no event client is connected; the backlog keeps ten.
  for (int i = 0; i < 11; ++i) control_->ShowMessageBox("Caption\r\nMessage " + std::to_string(i));
  EXPECT_EQ(control_->BacklogSize(), 10u);

  RawClient events(control_->Port());
  EXPECT_EQ(events.Open(kRoleEvent), Greeting());
  for (int i = 0; i < 10; ++i) {
    Event e = events.ReadEvent();
    EXPECT_EQ(e.line.n[1], kMsgMessageBox);
    // Messages 0 to 9 arrive in order, so it is the newest, message 10, that is dropped.
    EXPECT_EQ(e.text, "Caption\r\nMessage " + std::to_string(i));
  }
  Event stamp = events.ReadEvent();
  EXPECT_EQ(stamp.line.n[0], 0u);
  EXPECT_EQ(stamp.line.n[1], kMsgRunningStamp);
  // After the backlog, the running stamp carries the control's start tick as its fourth number.
  EXPECT_EQ(stamp.line.n[3], control_->StartTick());
  EXPECT_TRUE(events.Quiet(100));  // the eleventh was dropped
  // Delivering the backlog empties it.
  EXPECT_EQ(control_->BacklogSize(), 0u);
}

TEST_F(ServiceControlTest, SecondEventConnectionClosesTheFirstAndTakesTheEvents) {
  StartControl();
  RawClient first(control_->Port());
  first.Open(kRoleEvent);
  EXPECT_EQ(first.ReadEvent().line.n[1], kMsgRunningStamp);

  RawClient second(control_->Port());
  second.Open("anything else\r\n");  // every other role is the event role
  // The first connection is told to close with a system-command event: target 0, kScClose and 0.
  Event close_event = first.ReadEvent();
  EXPECT_EQ(close_event.line.n[0], 0u);
  EXPECT_EQ(close_event.line.n[1], kMsgSysCommand);
  EXPECT_EQ(close_event.line.n[2], kScClose);
  EXPECT_EQ(close_event.line.n[3], 0u);
  EXPECT_EQ(second.ReadEvent().line.n[1], kMsgRunningStamp);

  // LogActivity reaches the current event client as a log-line event for every target.
  LogActivity("Engine %d ready", 2);
  Event log_line = second.ReadEvent();
  EXPECT_EQ(log_line.line.n[0], kEventTargetAll);
  EXPECT_EQ(log_line.line.n[1], kMsgLogLine);
  ASSERT_TRUE(log_line.has_text);
  EXPECT_TRUE(log_line.text.ends_with(" Engine 2 ready\r\n")) << log_line.text;
  // The text has the length of an eight-character time, a space and the message, ending in CRLF.
  EXPECT_EQ(log_line.text.size(), strlen("HH:MM:SS Engine 2 ready\r\n"));
  // The closed first client gets no further events.
  EXPECT_TRUE(first.Quiet(100));
}

TEST_F(ServiceControlTest, PostedEventsAreQueuedUpToTenAndPumped) {
  // Before Start no pump runs, so the queue shows its limit.
  for (int i = 0; i < 12; ++i) control_->PostEvent(0, 5000, static_cast<uint32_t>(i), 0);
  EXPECT_EQ(control_->QueuedEventCount(), 10u);
  control_->PostEvent(0, 5000, 0, 0);
  control_->PostEvent(kEventTargetAll, kMsgLogLine, 0, 0);  // text events are never queued
  control_->PostEvent(0, kMsgSetText, 0, 0);
  // Three more posted while full: the count stays ten.
  EXPECT_EQ(control_->QueuedEventCount(), 10u);

  StartControl();
  RawClient events(control_->Port());
  events.Open(kRoleEvent);
  EXPECT_EQ(events.ReadEvent().line.n[1], kMsgRunningStamp);
  // Once an event client is connected, the pump drains the queue.
  EXPECT_TRUE(WaitFor([&] { return control_->QueuedEventCount() == 0; }));
  control_->PostEvent(0, 5001, 3, 4);
  // The ten queued before may reach this client too, when the pump ran after it connected.
  Event e = events.ReadEvent();
  int earlier = 0;
  while (e.line.n[1] == 5000u && earlier++ < 10) e = events.ReadEvent();
  EXPECT_EQ(e.line.n[1], 5001u);
  EXPECT_EQ(e.line.n[2], 3u);
  EXPECT_EQ(e.line.n[3], 4u);
}

TEST_F(ServiceControlTest, ABroadcastNeverWaitsForAManagerThatDoesNotRead) {
  StartControl();
  RawClient stalled(control_->Port());
  stalled.Open(kRoleEvent);
  ASSERT_TRUE(WaitFor([&] { return control_->EventClientCount() == 1; }));
  // A 64 KiB text; 200 of them make 12.5 MiB.
  const std::string chunk(64 * 1024, 'x');
  // Far more than the socket buffers and the client's queue can hold; every call returns.
  for (int i = 0; i < 200 && control_->EventClientCount() > 0; ++i) {
    control_->Broadcast(kEventTargetAll, kMsgLogLine, 0, chunk);
  }
  // The stalled client is dropped rather than waited on, and a new event client is then greeted as
  // usual.
  EXPECT_TRUE(WaitFor([&] { return control_->EventClientCount() == 0; }));

  RawClient next(control_->Port());
  next.Open(kRoleEvent);
  EXPECT_EQ(next.ReadEvent().line.n[1], kMsgRunningStamp);
}

TEST_F(ServiceControlTest, StartAndStopCommandsFollowTheServerState) {
  StartControl();  // StartServices ran once from the start task
  RawClient client(control_->Port());
  client.Open(kRoleCommand);

  client.Send(Cmd(kKindPlain, kCmdStartServices, 0, 0));  // already running: no second start
  EXPECT_EQ(client.Line(), "1\r\n");
  EXPECT_EQ(lifecycle_.Calls(), (std::vector<std::string>{"start"}));
  // No "Begin update" in the log, since nothing new was started.
  EXPECT_EQ(Log().find("Begin update"), std::string::npos);

  client.Send(Cmd(kKindPlain, kCmdStopServices, 0, 0));
  EXPECT_EQ(client.Line(), "1\r\n");
  client.Send(Cmd(kKindPlain, kCmdStopServices, 0, 0));  // stopped: nothing to do
  EXPECT_EQ(client.Line(), "1\r\n");
  client.Send(Cmd(kKindPlain, kCmdStartServices, 0, 0));
  EXPECT_EQ(client.Line(), "1\r\n");
  // The second stop made no call, so the lifecycle saw start, stop and start.
  EXPECT_EQ(lifecycle_.Calls(), (std::vector<std::string>{"start", "stop", "start"}));
  std::string log = Log();
  size_t stop_line = log.find("Stop all updates");
  size_t begin_line = log.find("Begin update");
  ASSERT_NE(stop_line, std::string::npos);
  ASSERT_NE(begin_line, std::string::npos);
  EXPECT_LT(stop_line, begin_line);
  // Only one "Stop all updates", before the "Begin update": the stop of a stopped server logged
  // nothing.
  EXPECT_EQ(log.find("Stop all updates", stop_line + 1), std::string::npos);

  // Nobody registered: the command answers as an absent operation does, and nothing runs.
  registry_.Unregister(kCmdStartServices);
  registry_.Unregister(kCmdServerRunning);
  client.Send(Cmd(kKindPlain, kCmdStartServices, 0, 0));
  // Unregistered, start still answers 1 while server-running answers 0, and the lifecycle gets no
  // call.
  EXPECT_EQ(client.Line(), "1\r\n");
  client.Send(Cmd(kKindPlain, kCmdServerRunning, 0, 0));
  EXPECT_EQ(client.Line(), "0\r\n");
  EXPECT_EQ(lifecycle_.Calls(), (std::vector<std::string>{"start", "stop", "start"}));
}

TEST_F(ServiceControlTest, PortsWithAListenerAreSkipped) {
  // A listener on 127.0.0.2 does not stop a bind on 127.0.0.1; the listener table must.
  const testing::LoopbackListener other = testing::ListenOnAddress("127.0.0.2", 1);
  ASSERT_GE(other.fd, 0);
  const int busy = other.port;
  EXPECT_TRUE(PortHasListener(busy));
  // The busy port is tried first; 0 follows as a fallback.
  control_->SetPorts({busy, 0});
  ASSERT_EQ(control_->Start(), 1);
  EXPECT_NE(control_->Port(), busy) << "listener table not consulted";
  close(other.fd);
}

// The manager's side against the running service.
class RecordingWindow : public IControlEventWindow {
 public:
  long OnControlEvent(uint32_t target, uint32_t message, uint32_t wparam, uint32_t lparam,
                      const std::string* text) override {
    std::lock_guard<std::mutex> lock(mu);
    // A null text is stored as "<no text>".
    events.push_back({target, message, wparam, lparam, text ? *text : std::string("<no text>")});
    return 1;
  }
  void ShowMessageBoxDelay(const std::string& caption, const std::string& text) override {
    std::lock_guard<std::mutex> lock(mu);
    boxes.push_back(caption + "|" + text);
  }
  struct Seen {
    uint32_t target, message, wparam, lparam;
    std::string text;
  };
  // An empty text_part matches any event of that message, since find of "" returns 0.
  bool HasEvent(uint32_t message, const std::string& text_part = "") {
    std::lock_guard<std::mutex> lock(mu);
    for (const Seen& e : events) {
      if (e.message == message && e.text.find(text_part) != std::string::npos) return true;
    }
    return false;
  }
  std::vector<std::string> Boxes() {
    std::lock_guard<std::mutex> lock(mu);
    return boxes;
  }
  std::mutex mu;
  std::vector<Seen> events;
  std::vector<std::string> boxes;
};

TEST_F(ServiceControlTest, ClientRequestsAndEventsEndToEnd) {
  commands_.summary = "ДесятьБуквДесятьБукв";
  StartControl();
  // Both boxes are posted before the client connects, so they reach it from the backlog.
  control_->ShowMessageBox("Notice\r\nFirst line\r\nSecond line");
  control_->ShowMessageBox("Only caption");

  RecordingWindow window;
  CServiceControlClient client(pool_);
  client.SetPorts({control_->Port()});
  client.Start(&window);
  ASSERT_TRUE(WaitFor([&] { return client.Connected(); }));

  // A reply of ten Cyrillic characters in a capacity of 10 is read to its end; the next
  // request gets its own reply.
  std::string text;
  // RequestText returns the answer number and fills text from the block, here cut to ten
  // characters.
  EXPECT_EQ(client.RequestText(kKindTextOut, kCmdTransferSummary, 10, "", &text), 1);
  EXPECT_EQ(text, "ДесятьБукв");
  EXPECT_EQ(client.Request(kCmdServerRunning), 1);
  // A text-in request needs no output, so text is null; the fake's 7 comes back.
  EXPECT_EQ(client.RequestText(kKindTextIn, kCmdUpdatePackageField, 0, "a\tb", nullptr), 7);
  EXPECT_EQ(client.Request(kCmdRefresh), 1);

  ASSERT_TRUE(WaitFor([&] { return window.Boxes().size() == 2; }));
  // The first line is the caption and the rest the text; a message without CRLF serves as both.
  EXPECT_EQ(window.Boxes()[0], "Notice|First line\r\nSecond line");
  EXPECT_EQ(window.Boxes()[1], "Only caption|Only caption");
  EXPECT_TRUE(WaitFor([&] { return window.HasEvent(kMsgRunningStamp); }));
  // Waits for the client's event connection before logging, so the log line has a receiver.
  ASSERT_TRUE(WaitFor([&] { return control_->EventClientCount() == 1; }));
  LogActivity("Seeding %d games", 3);
  EXPECT_TRUE(WaitFor([&] { return window.HasEvent(kMsgLogLine, " Seeding 3 games\r\n"); }));
  client.Stop();
}

TEST_F(ServiceControlTest, ClientSkipsAPortWhoseGreetingIsAnotherProgram) {
  // An impostor on the first port greets with another path.
  struct Impostor : CServiceBasic {
    explicit Impostor(CWorkerPool& p) : CServiceBasic(p) {}
    ~Impostor() override { Stop(); }
    // Greets every connection with another program's path.
    void HandleJob(WorkerJob& job) override { SendText(job.socket, "/usr/bin/other\r\n"); }
  } impostor(pool_);
  ASSERT_EQ(impostor.Start(0, "127.0.0.1"), 1);
  StartControl();
  CServiceControlClient client(pool_);
  // The impostor's port comes first, so the client has to move on to the service's.
  client.SetPorts({impostor.Port(), control_->Port()});
  client.Start(nullptr);
  ASSERT_TRUE(WaitFor([&] { return client.Connected(); }));
  EXPECT_EQ(client.Request(kCmdServerRunning), 1);
  client.Stop();
  // The log shows the client tried the impostor's port.
  EXPECT_NE(
      Log().find("try to connect to service control on port " + std::to_string(impostor.Port())),
      std::string::npos);
}

TEST_F(ServiceControlTest, ClientWithoutServiceRetriesAndSendsQueuedRequestsLater) {
  // Nothing listens on this port until the service starts.
  const int port = testing::FreeLoopbackPort();
  ASSERT_NE(port, 0);

  RecordingWindow window;
  std::atomic<int> starts{0};
  CServiceControlClient client(pool_);
  client.SetPorts({port});
  // Called when no service answers on the ports.
  client.SetServiceStarter([&] { starts.fetch_add(1); });
  client.Start(&window);
  EXPECT_EQ(client.Request(kCmdRefresh), 0);  // queued
  std::string text;
  // Unlike the plain refresh, this text request is not kept for later.
  EXPECT_EQ(client.RequestText(kKindTextOut, kCmdUpgradeUrl, 1024, "", &text), 0);  // lost
  ASSERT_TRUE(WaitFor([&] { return starts.load() >= 1 && !window.Boxes().empty(); }));
  // The window gets a startup-error box saying the client cannot connect.
  EXPECT_EQ(window.Boxes()[0], std::string(kCaptionStartupError) + "|" + kTextCannotConnect);
  EXPECT_NE(Log().find("try to connect to service control on port " + std::to_string(port)),
            std::string::npos);

  control_->SetPorts({port});
  ASSERT_EQ(control_->Start(), 1);
  ASSERT_TRUE(WaitFor([&] { return client.Connected(); }));
  // The queued refresh reaches the service once the client connects.
  EXPECT_TRUE(WaitFor([&] { return commands_.refreshes.load() == 1; }));

  // The service goes away: the client logs the broken command connection and comes back.
  control_->Stop();
  // During the outage the request answers 0.
  EXPECT_EQ(client.Request(kCmdServerRunning), 0);
  EXPECT_NE(Log().find("*** ERROR *** serviceconrolclient client to server disconnect"),
            std::string::npos);
  ASSERT_EQ(control_->Start(), 1);
  ASSERT_TRUE(WaitFor([&] { return client.Connected(); }));
  // After reconnecting, requests are answered again.
  EXPECT_EQ(client.Request(kCmdServerRunning), 1);
  client.Stop();
}

// Runs `body` in a child process as user nobody; returns its exit code (or -1).
int RunAsNobody(const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid == 0) {
    // setgid comes before setuid, since a process that has given up root can no longer change its
    // group; 90 marks a failed drop.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(90);
    // The body's result becomes the child's exit code.
    _exit(body());
  }
  int status = 0;
  // -1 when the fork or the wait fails or the child did not exit normally.
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST_F(ServiceControlTest, OnlyOperatorsMayUseTheChannel) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  EXPECT_TRUE(ControlPeerAllowed(0));
  EXPECT_TRUE(ControlPeerAllowed(geteuid()));
  EXPECT_FALSE(ControlPeerAllowed(65534));  // the program folder belongs to the root group
  ASSERT_EQ(chown(dir_.path().c_str(), static_cast<uid_t>(-1), 65534), 0);
  EXPECT_TRUE(ControlPeerAllowed(65534));  // now nobody's group owns it
  // The folder's group goes back to 0 before the control starts.
  ASSERT_EQ(chown(dir_.path().c_str(), static_cast<uid_t>(-1), 0), 0);

  StartControl();
  const int port = control_->Port();
  // Another local user is closed on without a byte.
  int refused = RunAsNobody([port] {
    int sock = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 2;
    pollfd fd{sock, POLLIN, 0};
    if (poll(&fd, 1, 5000) != 1) return 3;
    char byte;
    return recv(sock, &byte, 1, 0) == 0 ? 0 : 4;
  });
  EXPECT_EQ(refused, 0);
  RawClient own(port);
  // The test's own user is still greeted.
  EXPECT_EQ(own.Open(kRoleCommand), Greeting());
}

TEST_F(ServiceControlTest, ClientIgnoresAListenerOfAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // The squatter greets with our own path, but listens as nobody.
  int ports[2];
  // The pipe carries the child's port back to the parent.
  ASSERT_EQ(pipe(ports), 0);
  const std::string greeting = Greeting();
  pid_t pid = fork();
  if (pid == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(90);
    // Runs as nobody: listens, sends each caller the service's own greeting, and closes.
    const testing::LoopbackListener squatter = testing::ListenOnLoopback(8);
    const int port = squatter.port;
    // 91 marks a failed write of the port.
    if (write(ports[1], &port, sizeof port) != sizeof port) _exit(91);
    for (;;) {
      int client = accept(squatter.fd, nullptr, nullptr);
      if (client < 0) _exit(0);
      if (send(client, greeting.data(), greeting.size(), MSG_NOSIGNAL) < 0) _exit(0);
      close(client);
    }
  }
  ASSERT_GT(pid, 0);
  int port = 0;
  // Blocks until the child has reported its port; both pipe ends are then closed.
  ASSERT_EQ(read(ports[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  close(ports[0]);
  close(ports[1]);
  // ListenerUid reports the user that owns the listener on the port.
  EXPECT_EQ(ListenerUid(port), std::optional<uid_t>(65534));

  RecordingWindow window;
  CServiceControlClient client(pool_);
  client.SetPorts({port});
  client.Start(&window);
  // Despite the right greeting, the client shows a box for a missing service and stays
  // unconnected.
  EXPECT_TRUE(WaitFor([&] { return !window.Boxes().empty(); }));  // no service found
  EXPECT_FALSE(client.Connected());
  client.Stop();
  // The child loops on accept, so it is killed and then reaped.
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

TEST_F(ServiceControlTest, CommandToolSwitchesSendTheirCommands) {
  struct Case {
    ControlSwitch which;
    std::vector<std::string> calls;  // after the start task's own start
    long refreshes;
  } cases[] = {
      {ControlSwitch::kStop, {"start", "stop"}, 0},
      {ControlSwitch::kStart, {"start", "stop", "start"}, 0},
      {ControlSwitch::kRestart, {"start", "stop", "start", "stop", "start"}, 0},
      {ControlSwitch::kUpdate, {"start", "stop", "start", "stop", "start"}, 1},
  };
  StartControl();
  // The lifecycle is shared across cases, so calls accumulate: stop adds "stop", start adds
  // "start", restart adds both, and update adds no call but one refresh, hence its list equals
  // restart's.
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.which));
    // The tool runs its own pool, as the command-tool process does.
    CWorkerPool tool_pool;
    // The tool returns 0 for each switch.
    EXPECT_EQ(RunControlSwitch(tool_pool, {control_->Port()}, c.which), 0);
    EXPECT_EQ(lifecycle_.Calls(), c.calls);
    EXPECT_EQ(commands_.refreshes.load(), c.refreshes);
  }
  // The tool never opens an event connection: that would close the operator's manager.
  EXPECT_EQ(control_->EventClientCount(), 0u);
}

TEST_F(ServiceControlTest, CommandToolEndsNormallyWithoutAService) {
  const int port = testing::FreeLoopbackPort();
  ASSERT_NE(port, 0);
  CWorkerPool tool_pool;
  // Even with nothing listening, the tool returns 0 after logging its try.
  EXPECT_EQ(RunControlSwitch(tool_pool, {port}, ControlSwitch::kStop), 0);
  EXPECT_NE(Log().find("try to connect to service control on port " + std::to_string(port)),
            std::string::npos);
}

}  // namespace
}  // namespace corvane
