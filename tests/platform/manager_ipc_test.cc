/*
 * Tests local messaging between command-line runs and the manager. CManagerIpcListener accepts
 * messages on an endpoint named after the application, and SendManagerMessage delivers one and
 * returns the listener's answer. ManagerWindowRunning reports whether a listener is up. The
 * fixture sets a per-process application name so parallel runs do not collide. Further tests cover
 * one listener per endpoint, a silent peer not blocking others, and refusal of a peer of another
 * user.
 */
#include "platform/manager_ipc.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/program_folder.h"
#include "support/temp_dir.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;

// Stands in for the manager window: records the messages it is sent.
class TestListener {
 public:
  // The handler records each message under the lock, since it may run on a thread other than the
  // test's, and answers the message number plus 1000; for example, message 2023 answers 3023, so a
  // test sees that this handler replied.
  TestListener()
      : listener_([this](const ManagerMessage& m) {
          std::lock_guard lock(mu_);
          received_.push_back(m);
          return static_cast<int64_t>(m.message) + 1000;
        }) {}
  bool Start(const std::string& endpoint) { return listener_.Start(endpoint); }
  std::vector<ManagerMessage> received() {
    std::lock_guard lock(mu_);
    return received_;
  }
  CManagerIpcListener& listener() { return listener_; }

 private:
  std::mutex mu_;
  std::vector<ManagerMessage> received_;
  // Members are destroyed in reverse order, so the listener, whose handler uses mu_ and received_,
  // goes before them.
  CManagerIpcListener listener_;
};

class ManagerIpcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A name of our own: the abstract namespace is shared by the whole machine.
    SetProgramFolderForTesting(dir_.path(), "CorvaneIpcTest" + std::to_string(getpid()));
  }
  testing::TempDir dir_;
};

TEST_F(ManagerIpcTest, EndpointIsNamedAfterTheApplication) {
  EXPECT_EQ(ManagerEndpointName(), "CorvaneIpcTest" + std::to_string(getpid()) + ".manager");
}

TEST_F(ManagerIpcTest, MessagesReachTheRunningManager) {
  EXPECT_FALSE(ManagerWindowRunning());
  // With no listener yet, the send yields no reply value within its one-second limit.
  EXPECT_FALSE(SendManagerMessage({kMsgManagerQuit, 0, 0}, 1s).has_value());

  TestListener manager;
  ASSERT_TRUE(manager.Start(ManagerEndpointName()));
  EXPECT_TRUE(ManagerWindowRunning());

  // "-uninstall" asks the manager to quit; "-autoupdatetoidc" sends WM_CREATE with lParam -1.
  EXPECT_EQ(SendManagerMessage({kMsgManagerQuit, 0, 0}), 1000 + 2023);
  EXPECT_EQ(SendManagerMessage({kMsgWmCreate, 0, -1}), 1000 + 1);

  auto got = manager.received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].message, 2023u);
  EXPECT_EQ(got[1].message, 1u);
  EXPECT_EQ(got[1].wparam, 0u);
  EXPECT_EQ(got[1].lparam, -1);
}

TEST_F(ManagerIpcTest, OnlyOneManagerListensPerApplication) {
  TestListener first, second;
  ASSERT_TRUE(first.Start(ManagerEndpointName()));
  // A second Start on the same endpoint fails while the first listens; once the first stops, the
  // endpoint is free again.
  EXPECT_FALSE(second.Start(ManagerEndpointName()));
  first.listener().Stop();
  EXPECT_FALSE(ManagerWindowRunning());
  EXPECT_TRUE(second.Start(ManagerEndpointName()));
}

TEST_F(ManagerIpcTest, SilentPeerDoesNotBlockOthers) {
  TestListener manager;
  ASSERT_TRUE(manager.Start(ManagerEndpointName()));
  // A peer that connects and then says nothing, holding its connection open.
  int silent = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  // An abstract address: the zero-initialised first byte of sun_path stays zero, the name follows
  // without a terminator, and the length counts exactly the header, that zero byte and the name.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string name = ManagerEndpointName();
  memcpy(addr.sun_path + 1, name.data(), name.size());
  ASSERT_EQ(connect(silent, reinterpret_cast<sockaddr*>(&addr),
                    static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())),
            0);
  // Passes only if the listener answers this send while the silent connection is still open.
  EXPECT_EQ(SendManagerMessage({kMsgManagerQuit, 0, 0}, 10s), 1000 + 2023);
  close(silent);
}

TEST(ManagerPeerTest, SameUserOrRootOnly) {
  struct Case {
    uid_t peer, own;
    bool allowed;
  };
  // A peer is allowed when it has the same uid or is root; a root listener accepts only root, so
  // peer 1000 against own 0 is refused.
  const Case cases[] = {
      {1000, 1000, true}, {0, 1000, true}, {1001, 1000, false}, {0, 0, true}, {1000, 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ManagerPeerAllowed(c.peer, c.own), c.allowed) << c.peer << " -> " << c.own;
  }
}

TEST_F(ManagerIpcTest, PeerOfAnotherUserIsRefused) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  TestListener manager;
  ASSERT_TRUE(manager.Start(ManagerEndpointName()));
  const std::string endpoint = ManagerEndpointName();
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group is set first because after setuid drops root, setgid is no longer permitted; exit
    // code 2 marks a failed switch, so it cannot pass as 0.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    // The listener closes the connection without an answer.
    _exit(SendManagerMessage({kMsgManagerQuit, 0, 0}, 5s, endpoint).has_value() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(manager.received().empty());
  // The refused peer is counted once, and its message never reaches the handler.
  EXPECT_EQ(manager.listener().refused_count(), 1u);
}

}  // namespace
}  // namespace corvane
