// A program that crashes on purpose, with the crash handlers installed the way the product
// installs them: in main, and in every worker-pool thread through the pool's start hook.
//
//   crash-target <mode> [idle threads]
//
//   null-write   a worker thread writes through a null pointer
//   abort        a worker thread calls abort()
//   throw        a worker thread throws an exception nobody catches
//   overflow     a worker thread recurses until its stack is gone
//   pure-virtual a worker thread calls a pure virtual function (from a base constructor)
//   oom          a worker thread asks operator new for more than the machine has
//   two          two worker threads write through a null pointer at the same moment
//   stop         runs until SIGTERM or SIGINT, then stops the pool and exits 0
//   foreign      puts a library-style handler in place for SIGSEGV and SIGBUS after ours (it
//                jumps back into a guarded section, else resets the default and raises again),
//                faults inside a guarded section, waits for the crash handlers to come back,
//                faults in a guarded section again, then a worker thread writes through null;
//                prints "guarded 1", "reclaimed", "guarded 2" on the way
//
// Before the crash it prints "fault <CLOCK_MONOTONIC ns>" and flushes, so that a benchmark can
// time the way from the fault to the process being gone. The idle threads (default 0) keep
// worker jobs busy, as a loaded service does.
#include <setjmp.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>

#include "host/service_basic.h"
#include "host/worker_pool.h"
#include "maintenance/crash_handler.h"

namespace crash_target {

// The base's constructor reaches Run through a plain member function, before the derived part
// exists: the call lands in the runtime's pure-virtual handler. The classes have external
// linkage, so the optimiser cannot know every override and must call through the table.
class CPureCaller {
 public:
  CPureCaller() { CallRun(); }
  virtual ~CPureCaller() = default;
  // Through a pointer the optimiser cannot follow, so the call really goes through the table.
  __attribute__((noinline)) void CallRun() {
    CPureCaller* volatile self = this;
    self->Run();
  }
  virtual void Run() = 0;
};
class CPureCallee : public CPureCaller {
 public:
  void Run() override {}
};

}  // namespace crash_target

namespace {

using corvane::CServiceBasic;
using corvane::CWorkerPool;
using corvane::WorkerJob;

enum Task : uint32_t { kIdle = 1, kNullWrite, kAbort, kThrow, kOverflow, kPureVirtual, kOom, kTwo };

std::mutex g_mu;
std::condition_variable g_cv;
bool g_stopping = false;  // guarded by g_mu
std::atomic<int> g_idle_started{0};
std::atomic<int> g_two_arrived{0};

void PrintFaultTime() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  printf("fault %lld\n", static_cast<long long>(now.tv_sec) * 1000000000ll + now.tv_nsec);
  fflush(stdout);
}

// Read at run time, so that the optimiser cannot see the null and drop the write.
volatile int* volatile g_null_pointer = nullptr;

// The checker of undefined behaviour would stop the program before the fault this test wants.
__attribute__((noinline, no_sanitize("undefined"))) void CrashByNullWrite() { *g_null_pointer = 1; }

__attribute__((noinline)) void CrashByAbort() { abort(); }

__attribute__((noinline)) void CrashByThrow() { throw std::runtime_error("nobody catches this"); }

__attribute__((noinline)) void CrashByPureVirtualCall() { crash_target::CPureCallee callee; }

// More than any address space holds; the allocator fails at once and calls the new-handler.
volatile size_t g_huge = size_t{1} << 62;

char* volatile g_block = nullptr;  // the block escapes, so the request cannot be left out

__attribute__((noinline)) void CrashByOutOfMemory() { g_block = new char[g_huge]; }

// Recurses until the stack is gone; the condition only hides the endlessness from the compiler.
__attribute__((noinline)) int CrashByOverflow(int depth) {
  volatile char frame[512];
  frame[depth % sizeof frame] = static_cast<char>(depth);
  if (depth < 0) return 0;
  return CrashByOverflow(depth + 1) + frame[0];
}

// A library's guard for copies that may fault (as a BT engine guards copies from mapped files).
thread_local sigjmp_buf* t_guard = nullptr;

void LibraryHandler(int signo, siginfo_t*, void*) {
  if (t_guard != nullptr) siglongjmp(*t_guard, signo);
  signal(signo, SIG_DFL);
  raise(signo);
}

// True when the fault inside the guarded section came back as an error.
__attribute__((noinline, no_sanitize("undefined", "address"))) bool GuardedFault() {
  sigjmp_buf buffer;
  t_guard = &buffer;
  if (sigsetjmp(buffer, 1) == 0) {
    *g_null_pointer = 2;
    t_guard = nullptr;
    return false;
  }
  t_guard = nullptr;
  return true;
}

bool LibraryHandlerInPlace() {
  struct sigaction current {};
  sigaction(SIGSEGV, nullptr, &current);
  return current.sa_sigaction == &LibraryHandler;
}

class CCrashService : public CServiceBasic {
 public:
  using CServiceBasic::CServiceBasic;
  void HandleJob(WorkerJob& job) override {
    switch (job.task_code) {
      case kIdle: {
        ++g_idle_started;
        std::unique_lock lock(g_mu);
        g_cv.wait(lock, [] { return g_stopping; });
        return;
      }
      case kNullWrite:
        PrintFaultTime();
        CrashByNullWrite();
        return;
      case kAbort:
        PrintFaultTime();
        CrashByAbort();
        return;
      case kThrow:
        PrintFaultTime();
        CrashByThrow();
        return;
      case kOverflow:
        PrintFaultTime();
        CrashByOverflow(0);
        return;
      case kPureVirtual:
        PrintFaultTime();
        CrashByPureVirtualCall();
        return;
      case kOom:
        PrintFaultTime();
        CrashByOutOfMemory();
        return;
      case kTwo:
        // Both threads leave the spin together, so that both faults race for the crash path.
        ++g_two_arrived;
        while (g_two_arrived.load() < 2) {
        }
        CrashByNullWrite();
        return;
      default:
        return;
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (!corvane::InstallCrashHandlers(argc, argv)) return 1;
  if (argc < 2) {
    fprintf(stderr, "usage: %s <mode> [idle threads]\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  const int idle = argc > 2 ? atoi(argv[2]) : 0;

  // The stop path: SIGTERM and SIGINT are taken by sigwait, never by the crash handlers.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  CWorkerPool pool;
  pool.StartPool();
  CCrashService service(pool);
  service.SetRunning(true);
  for (int i = 0; i < idle; ++i) service.PostTask(kIdle);
  while (g_idle_started.load() < idle) usleep(1000);

  if (mode == "foreign") {
    struct sigaction library {};
    library.sa_sigaction = &LibraryHandler;
    library.sa_flags = SA_SIGINFO;
    sigemptyset(&library.sa_mask);
    sigaction(SIGSEGV, &library, nullptr);
    sigaction(SIGBUS, &library, nullptr);
    if (GuardedFault()) printf("guarded 1\n");
    for (int waited = 0; waited < 10000 && LibraryHandlerInPlace(); waited += 10) usleep(10000);
    if (!LibraryHandlerInPlace()) printf("reclaimed\n");
    if (GuardedFault()) printf("guarded 2\n");
    fflush(stdout);
    service.PostTask(kNullWrite);
    std::unique_lock lock(g_mu);
    g_cv.wait(lock, [] { return g_stopping; });
    return 0;
  }
  if (mode == "stop") {
    printf("ready\n");
    fflush(stdout);
    int signo = 0;
    sigwait(&stop_signals, &signo);
  } else {
    uint32_t task = mode == "null-write"     ? kNullWrite
                    : mode == "abort"        ? kAbort
                    : mode == "throw"        ? kThrow
                    : mode == "overflow"     ? kOverflow
                    : mode == "pure-virtual" ? kPureVirtual
                    : mode == "oom"          ? kOom
                    : mode == "two"          ? kTwo
                                             : 0u;
    if (task == 0) {
      fprintf(stderr, "unknown mode %s\n", mode.c_str());
      return 2;
    }
    service.PostTask(task);
    if (task == kTwo) service.PostTask(task);
    // The crash ends the process; nothing here ever wakes.
    std::unique_lock lock(g_mu);
    g_cv.wait(lock, [] { return g_stopping; });
  }
  {
    std::lock_guard lock(g_mu);
    g_stopping = true;
  }
  g_cv.notify_all();
  service.SetRunning(false);
  pool.StopPool();
  return 0;
}
