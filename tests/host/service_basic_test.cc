/*
 * Tests CServiceBasic through small subclasses served by a CWorkerPool that the fixture starts in
 * SetUp and stops in TearDown. Start opens a listener; each accepted connection and each PostTask
 * reaches HandleJob as a WorkerJob, where a negative socket marks a task that carries task_code.
 * EchoService echoes lines and records the addresses, socket options and descriptor flags of its
 * connection; DeafService keeps its handlers busy past the stop; SelfStoppingService calls Stop
 * from inside a handler. Together they pin down restarts, failure errors, the idle timeout,
 * refusal by a stopped pool, and how Stop waits for jobs still running.
 */
#include "host/service_basic.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "host/outbound_connector.h"
#include "host/socket_io.h"
#include "platform/last_error.h"
#include "platform/program_folder.h"
#include "support/log_reader.h"
#include "support/temp_dir.h"

namespace corvane {
namespace {

using testing::WaitFor;

// Echoes lines back; records what the framework handed it.
class EchoService : public CServiceBasic {
 public:
  explicit EchoService(CWorkerPool& pool) : CServiceBasic(pool) {}
  // Stop runs in the derived destructor, before the members a handler writes into are destroyed.
  ~EchoService() override { Stop(); }

  void HandleJob(WorkerJob& job) override {
    // A posted task: its code is added up, so PostTask(5) leaves tasks_ at 5.
    if (job.socket < 0) {
      tasks_.fetch_add(static_cast<int>(job.task_code));
      return;
    }
    {
      // The test reads these fields under the same mutex while the handler may still be echoing.
      std::lock_guard<std::mutex> lock(mu_);
      peer_ = job.peer;
      local_ = job.local;
      int value = 0;
      socklen_t len = sizeof value;
      getsockopt(job.socket, IPPROTO_TCP, TCP_NODELAY, &value, &len);
      nodelay_ = value;
      getsockopt(job.socket, SOL_SOCKET, SO_KEEPALIVE, &value, &len);
      keepalive_ = value;
      // The listener carries these options; the accepted socket must have inherited them.
      for (auto [option, out] :
           {std::pair{TCP_KEEPIDLE, &keepidle_}, std::pair{TCP_KEEPINTVL, &keepintvl_},
            std::pair{TCP_KEEPCNT, &keepcnt_}}) {
        // getsockopt writes the option length back, so it is reset before each read.
        len = sizeof value;
        value = -1;
        getsockopt(job.socket, IPPROTO_TCP, option, &value, &len);
        *out = value;
      }
      cloexec_ = (fcntl(job.socket, F_GETFD) & FD_CLOEXEC) != 0;
      // The listener does not block; the connection must.
      nonblocking_ = (fcntl(job.socket, F_GETFL) & O_NONBLOCK) != 0;
    }
    char line[256];
    // Echoes until the service stops, the job is no longer active, or ReadLine does not return 1,
    // as when the peer closes or the idle timeout passes.
    while (Running() && JobActive(job) && ReadLine(this, job.socket, line, sizeof line) == 1) {
      SendText(job.socket, line);
    }
    // Counted after the loop, so tests can wait for a connection's handler to have ended.
    ended_.fetch_add(1);
  }

  std::mutex mu_;
  sockaddr_in peer_{}, local_{};
  int nodelay_ = 0, keepalive_ = 0, keepidle_ = 0, keepintvl_ = 0, keepcnt_ = 0;
  // nonblocking_ starts true so that a handler which never ran fails the test's check for a
  // blocking socket.
  bool cloexec_ = false, nonblocking_ = true;
  std::atomic<int> tasks_{0};
  std::atomic<int> ended_{0};
};

int Connect(int port) {
  int sock = CreateTcpSocket();
  // EXPECT rather than ASSERT: the socket is returned even when the connect failed, and the test
  // goes on.
  EXPECT_EQ(ConnectOutbound(sock, "127.0.0.1", port), 1);
  return sock;
}

std::string ReadLineOf(int sock) {
  char line[256];
  if (ReadLineWithin(nullptr, sock, line, sizeof line, 5000) != 1) return "<none>";
  return line;
}

class ServiceBasicTest : public ::testing::Test {
 protected:
  void SetUp() override { pool_.StartPool(); }
  void TearDown() override { pool_.StopPool(); }
  CWorkerPool pool_;
};

TEST_F(ServiceBasicTest, AcceptedConnectionsRunAsTunedJobsWithTheirAddresses) {
  EchoService service(pool_);
  ASSERT_EQ(service.Start(0, "127.0.0.1"), 1);
  ASSERT_GT(service.Port(), 0);
  // A second Start on a running service returns 1 again.
  EXPECT_EQ(service.Start(0, "127.0.0.1"), 1);  // already running

  int sock = Connect(service.Port());
  SendText(sock, "hello\n");
  // A line sent with a bare LF comes back ending in CRLF.
  EXPECT_EQ(ReadLineOf(sock), "hello\r\n");
  {
    std::lock_guard<std::mutex> lock(service.mu_);
    EXPECT_EQ(service.peer_.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(ntohs(service.local_.sin_port), service.Port());
    EXPECT_EQ(service.nodelay_, 1);
    EXPECT_EQ(service.keepalive_, 1);
    EXPECT_EQ(service.keepidle_, 5);
    EXPECT_EQ(service.keepintvl_, 5);
    // These values come from the listener, as the handler's comment says, so they are checked on
    // the accepted socket.
    EXPECT_EQ(service.keepcnt_, 10);
    EXPECT_TRUE(service.cloexec_);
    EXPECT_FALSE(service.nonblocking_);
  }
  close(sock);
  EXPECT_TRUE(WaitFor([&] { return service.ended_.load() == 1; }));

  // PostTask returns 0 or more when the task was queued; the task job then adds 5 to tasks_.
  EXPECT_GE(service.PostTask(5), 0);
  EXPECT_TRUE(WaitFor([&] { return service.tasks_.load() == 5; }));
}

TEST_F(ServiceBasicTest, StartFailsOnABoundPortOrBadAddressAndRunsAgainAfterStop) {
  EchoService first(pool_), second(pool_);
  ASSERT_EQ(first.Start(0, "127.0.0.1"), 1);
  // The failure's own reason is the thread's last error, whatever an earlier call left there.
  SetLastSystemError(ENOENT);
  EXPECT_EQ(second.Start(first.Port(), "127.0.0.1"), 0);
  // The port is still held by first, so the bind fails with EADDRINUSE, replacing the ENOENT set
  // above.
  EXPECT_EQ(GetLastErrorValue(), (LastError{ErrorSpace::kSystem, EADDRINUSE}));
  EXPECT_FALSE(second.Running());
  EXPECT_EQ(second.Start(0, "not an address"), 0);
  // An address that does not parse is reported as EINVAL.
  EXPECT_EQ(GetLastErrorValue(), (LastError{ErrorSpace::kSystem, EINVAL}));

  const int port = first.Port();
  // Stop on a stopped service also returns 1.
  EXPECT_EQ(first.Stop(), 1);
  EXPECT_EQ(first.Stop(), 1);
  int sock = CreateTcpSocket();
  EXPECT_EQ(ConnectOutbound(sock, "127.0.0.1", port), 0);  // nothing listens any more
  close(sock);

  // The same port is taken again right after Stop.
  ASSERT_EQ(first.Start(port, "127.0.0.1", true), 1);
  sock = Connect(first.Port());
  SendText(sock, "again\r\n");
  EXPECT_EQ(ReadLineOf(sock), "again\r\n");
  close(sock);
}

TEST_F(ServiceBasicTest, StopEndsTheAcceptThreadAndOpenConnections) {
  EchoService service(pool_);
  ASSERT_EQ(service.Start(0, "127.0.0.1"), 1);
  int sock = Connect(service.Port());
  SendText(sock, "x\n");
  ASSERT_EQ(ReadLineOf(sock), "x\r\n");

  // Stop runs on another thread so that wait_for can bound it at 5 seconds.
  auto stopped = std::async(std::launch::async, [&] { return service.Stop(); });
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  // By the time Stop returns, the echo handler has left its loop and the pool holds no job for the
  // service.
  EXPECT_EQ(service.ended_.load(), 1);
  EXPECT_EQ(pool_.CountJobs(&service, 0, false), 0);
  char byte;
  // recv returning 0 is the peer's orderly close.
  EXPECT_EQ(recv(sock, &byte, 1, 0), 0);  // the connection was closed by the service
  close(sock);
}

TEST_F(ServiceBasicTest, IdleTimeOutEndsASilentConnection) {
  EchoService service(pool_);
  service.SetIdleTimeout(1);
  ASSERT_EQ(service.Start(0, "127.0.0.1"), 1);
  int sock = Connect(service.Port());
  // No newline follows, so ReadLine never completes and only the idle timeout of 1 can end the
  // handler.
  SendText(sock, "half a line");
  EXPECT_TRUE(WaitFor([&] { return service.ended_.load() == 1; }));
  char byte;
  EXPECT_EQ(recv(sock, &byte, 1, 0), 0);
  close(sock);
}

TEST_F(ServiceBasicTest, ConnectionsAreClosedWhenThePoolRefusesThem) {
  EchoService service(pool_);
  ASSERT_EQ(service.Start(0, "127.0.0.1"), 1);
  // With the pool stopped the connect still succeeds, but the service closes the connection rather
  // than run a job.
  pool_.StopPool();
  int sock = Connect(service.Port());
  char byte;
  EXPECT_EQ(recv(sock, &byte, 1, 0), 0);
  close(sock);
  service.Stop();
}

// A service whose handlers pay no heed to the stop: each waits for a release for up to
// `ignore_for` (past the 2 s Stop used to give its jobs), then writes into the service. What
// must outlive the service (end count, OnStopping calls) lives with the test.
class DeafService : public CServiceBasic {
 public:
  // Lives outside the service, so its counts can still be read after the service is destroyed.
  struct Record {
    std::atomic<int> entered{0};
    std::atomic<int> ended{0};
    std::atomic<int> stopping_calls{0};
  };

  DeafService(CWorkerPool& pool, Record* record, std::chrono::milliseconds ignore_for)
      : CServiceBasic(pool), record_(record), ignore_for_(ignore_for) {}
  ~DeafService() override { Stop(); }

  void HandleJob(WorkerJob& job) override {
    record_->entered.fetch_add(1);
    std::unique_lock<std::mutex> lock(mu_);
    // Returns once Release has set released_ or after ignore_for_; the predicate also guards
    // against spurious wakeups.
    cv_.wait_for(lock, ignore_for_, [&] { return released_; });
    handled_.push_back(job.task_code);  // the service must still be there
    record_->ended.fetch_add(1);
  }

  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 protected:
  void OnStopping() override { record_->stopping_calls.fetch_add(1); }

 private:
  Record* const record_;
  const std::chrono::milliseconds ignore_for_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;          // guarded by mu_
  std::vector<uint32_t> handled_;  // guarded by mu_
};

TEST_F(ServiceBasicTest, DestroyingAServiceWaitsForHandlersThatIgnoreTheStop) {
  testing::TempDir dir;
  SetProgramFolderForTesting(dir.path());
  DeafService::Record record;
  // 3500 ms is past the 2 s named above, so the destructor's wait must outlast that.
  auto service = std::make_unique<DeafService>(pool_, &record, std::chrono::milliseconds(3500));
  ASSERT_EQ(service->Start(0, "127.0.0.1"), 1);
  const int port = service->Port();
  int sock = Connect(port);
  ASSERT_GE(service->PostTask(3), 0);
  // Two jobs have entered: the connection's and the task's.
  ASSERT_TRUE(WaitFor([&] { return record.entered.load() == 2; }));

  service.reset();  // the destructor's Stop, with a connection and a task still running
  // Both handlers finished before reset returned, so the destructor waited for them.
  EXPECT_EQ(record.ended.load(), 2);
  const std::string log = testing::ReadLogFiles(dir.path());
  // The log names the port and the two jobs still running.
  EXPECT_NE(log.find("service of port " + std::to_string(port) + " still waits for 2 jobs"),
            std::string::npos)
      << log;
  close(sock);
}

TEST_F(ServiceBasicTest, ConcurrentStopsBothWaitForTheJobsAndStopOnce) {
  enum class Second { kOwner, kDestructor };
  for (Second second : {Second::kOwner, Second::kDestructor}) {
    SCOPED_TRACE(second == Second::kOwner ? "two owners" : "owner and destructor");
    DeafService::Record record;
    // Each handler holds on for up to one second before it ends.
    auto service = std::make_unique<DeafService>(pool_, &record, std::chrono::seconds(1));
    ASSERT_EQ(service->Start(0, "127.0.0.1"), 1);
    ASSERT_GE(service->PostTask(1), 0);
    ASSERT_TRUE(WaitFor([&] { return record.entered.load() == 1; }));

    auto owner = std::async(std::launch::async, [&] {
      service->Stop();
      return record.ended.load();
    });
    // The owner's stop is under way once it has asked the jobs to end.
    ASSERT_TRUE(WaitFor([&] { return record.stopping_calls.load() == 1; }));
    if (second == Second::kOwner) {
      // The second Stop returns only after the job has ended.
      EXPECT_EQ(service->Stop(), 1);
      EXPECT_EQ(record.ended.load(), 1);
      EXPECT_EQ(owner.get(), 1);
      EXPECT_FALSE(service->Running());
      service.reset();
    } else {
      // The destructor's Stop runs while the owner's Stop is still waiting.
      service.reset();
      EXPECT_EQ(record.ended.load(), 1);
      EXPECT_EQ(owner.get(), 1);
    }
    // Although Stop is entered twice, OnStopping runs once.
    EXPECT_EQ(record.stopping_calls.load(), 1);
  }
}

// Stops its own service from one of its handlers, while a connection of it still runs.
class SelfStoppingService : public EchoService {
 public:
  using EchoService::EchoService;
  void HandleJob(WorkerJob& job) override {
    // Connections echo as usual; only a posted task stops the service.
    if (job.socket >= 0) return EchoService::HandleJob(job);
    Stop();
    // Records the ended connection count at the moment Stop returned inside the handler.
    connections_ended_at_return_.store(ended_.load());
    stop_returned_.store(true);
  }
  std::atomic<int> connections_ended_at_return_{-1};
  std::atomic<bool> stop_returned_{false};
};

TEST_F(ServiceBasicTest, AHandlerStopsItsOwnServiceWithoutWaitingForItself) {
  SelfStoppingService service(pool_);
  ASSERT_EQ(service.Start(0, "127.0.0.1"), 1);
  int sock = Connect(service.Port());
  SendText(sock, "x\n");
  ASSERT_EQ(ReadLineOf(sock), "x\r\n");

  ASSERT_GE(service.PostTask(1), 0);
  // Stop returned inside the handler even though that handler's own job was still running.
  ASSERT_TRUE(WaitFor([&] { return service.stop_returned_.load(); }));
  EXPECT_FALSE(service.Running());
  // The handler's Stop waited for the connection, not for itself.
  EXPECT_EQ(service.connections_ended_at_return_.load(), 1);
  // A second Stop from the test; afterwards the pool holds no job for the service.
  service.Stop();
  EXPECT_EQ(pool_.CountJobs(&service, 0, false), 0);
  close(sock);
}

}  // namespace
}  // namespace corvane
