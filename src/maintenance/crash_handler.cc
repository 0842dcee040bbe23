#include "maintenance/crash_handler.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <exception>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "host/log.h"
#include "host/worker_pool.h"
#include "maintenance/crash_record.h"
#include "maintenance/crash_report.h"
#include "platform/ascii.h"
#include "platform/program_folder.h"

extern char** environ;

namespace corvane {
namespace {

constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// How long a crashed process waits for its dump child.
constexpr long kDumpChildLimitMs = 60 * 1000;

// Big enough for the handler, the fork and a glibc that saves wide vector registers.
constexpr size_t kAltStackSize = 64 * 1024;

// Everything the handler needs is made before any crash: the handler only formats numbers
// into these buffers and calls async-signal-safe functions.
struct DumpChildCommand {
  std::string exe;
  char pid[24] = {};
  char address[24] = {};
  char tid[24] = {};
  const char* argv[9] = {};
};

DumpChildCommand g_command;
CrashRecord g_record;
std::atomic<pid_t> g_crashing_tid{0};
std::atomic<bool> g_installed{false};
std::once_flag g_install_once;
struct sigaction g_own_action {};

// A library may put its own handler in place after ours. The BT engine does: a fault inside one
// of its guarded copies from a mapped file jumps back into the copy (a disk error, not a
// crash); any other fault resets the default action and raises the signal again, which would
// end the process without a report. The watcher puts our handler back and keeps the library's,
// which is asked first and returns to us when the fault was not one of its own.
constexpr int kSignalSlots = 32;
struct sigaction g_foreign[kSignalSlots];
std::atomic<bool> g_has_foreign[kSignalSlots];

// Decimal and hex forms without the C library (async-signal-safe).
void FormatDecimal(long value, char* out, size_t size) {
  char digits[24];
  size_t n = 0;
  unsigned long v = value < 0 ? 0ul - static_cast<unsigned long>(value) : value;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0 && n < sizeof digits);
  size_t pos = 0;
  if (value < 0 && pos + 1 < size) out[pos++] = '-';
  while (n > 0 && pos + 1 < size) out[pos++] = digits[--n];
  out[pos] = '\0';
}

void FormatHex(uintptr_t value, char* out, size_t size) {
  static const char kHex[] = "0123456789abcdef";
  char digits[20];
  size_t n = 0;
  do {
    digits[n++] = kHex[value & 15];
    value >>= 4;
  } while (value != 0 && n < sizeof digits);
  size_t pos = 0;
  if (size > 3) {
    out[pos++] = '0';
    out[pos++] = 'x';
  }
  while (n > 0 && pos + 1 < size) out[pos++] = digits[--n];
  out[pos] = '\0';
}

void CopyText(char* out, size_t size, const char* text) {
  size_t i = 0;
  for (; text != nullptr && text[i] != '\0' && i + 1 < size; ++i) out[i] = text[i];
  out[i] = '\0';
}

const char* SignalName(int signo) {
  switch (signo) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGFPE:
      return "SIGFPE";
    case SIGILL:
      return "SIGILL";
    case SIGABRT:
      return "SIGABRT";
    default:
      return "signal";
  }
}

pid_t CurrentTid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// Waits for the dump child, at most kDumpChildLimitMs: a child that hangs (a tracer stuck on a
// thread) must not keep a crashed service from ending and being restarted. Polls, because no
// signal can be relied on here: SIGCHLD may go to any thread, or be ignored.
void WaitForDumpChild(pid_t child) {
  const timespec step{0, 1000 * 1000};
  int status;
  for (long waited_ms = 0;; ++waited_ms) {
    const pid_t ended = waitpid(child, &status, WNOHANG);
    if (ended == child || (ended < 0 && errno != EINTR)) return;
    if (waited_ms >= kDumpChildLimitMs) {
      kill(child, SIGKILL);
      while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
      return;
    }
    nanosleep(&step, nullptr);
  }
}

// Makes this thread the one that reports, before it writes anything of the record. Returns only
// to the first crashing thread: a crash inside the crash path ends at once; another thread's
// crash waits for the first one, which ends the whole process.
void ClaimCrash() {
  const pid_t self = CurrentTid();
  pid_t expected = 0;
  if (!g_crashing_tid.compare_exchange_strong(expected, self)) {
    if (expected == self) _exit(1);
    for (;;) pause();
  }
}

// Starts the dump child, lets it trace us, waits for it and ends the process. Never returns.
// Called by the thread ClaimCrash returned to.
[[noreturn]] void RunCrashPath() {
  const pid_t self = g_crashing_tid.load();

  g_record.magic = kCrashRecordMagic;
  g_record.pid = getpid();
  g_record.tid = self;
  FormatDecimal(g_record.pid, g_command.pid, sizeof g_command.pid);
  FormatHex(reinterpret_cast<uintptr_t>(&g_record), g_command.address, sizeof g_command.address);
  FormatDecimal(self, g_command.tid, sizeof g_command.tid);

  // The child waits on the pipe until it may trace us; only then does it exec the dumper.
  int gate[2];
  if (pipe2(gate, O_CLOEXEC) != 0) _exit(1);
  const pid_t child = _Fork();
  if (child == 0) {
    close(gate[1]);
    char byte;
    while (read(gate[0], &byte, 1) < 0 && errno == EINTR) {
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(g_command.exe.c_str(), const_cast<char* const*>(g_command.argv), environ);
    _exit(127);
  }
  if (child > 0) prctl(PR_SET_PTRACER, static_cast<unsigned long>(child), 0, 0, 0);
  close(gate[0]);
  close(gate[1]);
  if (child > 0) WaitForDumpChild(child);
  _exit(1);
}

// The library's own handler, called from ours. Both functions stay out of line: the library's
// code keeps no frame pointers, so a stack taken inside it shows AskForeignHandler as its
// nearest frame, which ThreadSanitizer's suppressions name (what that handler does inside a
// signal is the library's own affair).
[[gnu::noinline]] void CallForeignHandler(const struct sigaction& foreign, int signo,
                                          siginfo_t* info, void* context) {
  if ((foreign.sa_flags & SA_SIGINFO) != 0) {
    if (foreign.sa_sigaction != nullptr) foreign.sa_sigaction(signo, info, context);
  } else if (foreign.sa_handler != SIG_DFL && foreign.sa_handler != SIG_IGN) {
    foreign.sa_handler(signo);
  }
}

// Asks a library's handler first (see g_foreign); back here, the fault was none of its own.
[[gnu::noinline]] void AskForeignHandler(int signo, siginfo_t* info, void* context) {
  if (signo <= 0 || signo >= kSignalSlots || !g_has_foreign[signo].load()) return;
  CallForeignHandler(g_foreign[signo], signo, info, context);
  // It may have reset the action to the default (and raised the signal again, which stays
  // pending while this handler runs and is never delivered): ours again, for other threads.
  sigaction(signo, &g_own_action, nullptr);
}

void OnCrashSignal(int signo, siginfo_t* info, void* context) {
  if (g_crashing_tid.load() == 0) AskForeignHandler(signo, info, context);
  // Only the first crashing thread writes the record; the others stop here.
  ClaimCrash();
  g_record.signal = signo;
  g_record.code = info != nullptr ? info->si_code : 0;
  g_record.fault_address = info != nullptr ? reinterpret_cast<uintptr_t>(info->si_addr) : 0;
#if defined(__x86_64__)
  if (context != nullptr) {
    const auto* uc = static_cast<const ucontext_t*>(context);
    g_record.pc = static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_RIP]);
    g_record.sp = static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_RSP]);
  }
#elif defined(__aarch64__)
  if (context != nullptr) {
    const auto* uc = static_cast<const ucontext_t*>(context);
    g_record.pc = uc->uc_mcontext.pc;
    g_record.sp = uc->uc_mcontext.sp;
  }
#else
  (void)context;
#endif
  CopyText(g_record.kind, sizeof g_record.kind, SignalName(signo));
  RunCrashPath();
}

// Not a signal context: the record may be filled with ordinary code, but the rest of the path
// is the same.
void DescribeCurrentException() {
  std::type_info* type = abi::__cxa_current_exception_type();
  if (type == nullptr) {
    CopyText(g_record.detail, sizeof g_record.detail, "no active exception");
    return;
  }
  int status = 0;
  char* name = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
  std::string text = status == 0 && name != nullptr ? name : type->name();
  free(name);
  try {
    std::rethrow_exception(std::current_exception());
  } catch (const std::exception& e) {
    text += ": ";
    text += e.what();
  } catch (...) {
  }
  CopyText(g_record.detail, sizeof g_record.detail, text.c_str());
}

void OnTerminate() {
  ClaimCrash();
  CopyText(g_record.kind, sizeof g_record.kind, "terminate");
  DescribeCurrentException();
  RunCrashPath();
}

void OnOutOfMemory() {
  ClaimCrash();
  CopyText(g_record.kind, sizeof g_record.kind, "out of memory");
  RunCrashPath();
}

struct AltStack {
  void* memory = nullptr;
  ~AltStack() {
    if (memory == nullptr) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    munmap(memory, kAltStackSize);
  }
};

thread_local AltStack t_alt_stack;

void InstallHandlersOnce() {
  g_command.exe = ProgramPath().string();
  g_command.argv[0] = g_command.exe.c_str();
  g_command.argv[1] = "-dump";
  g_command.argv[2] = "-p";
  g_command.argv[3] = g_command.pid;
  g_command.argv[4] = "-e";
  g_command.argv[5] = g_command.address;
  g_command.argv[6] = "-t";
  g_command.argv[7] = g_command.tid;
  g_command.argv[8] = nullptr;

  g_own_action.sa_sigaction = &OnCrashSignal;
  g_own_action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&g_own_action.sa_mask);
  for (int signo : kCrashSignals) sigaction(signo, &g_own_action, nullptr);
  std::set_terminate(&OnTerminate);
  std::set_new_handler(&OnOutOfMemory);
  SetWorkerThreadStartHook(&InstallThreadCrashHandlers);
  g_installed.store(true);

  // The watcher: once a second, handlers put in place by libraries are taken back. It takes no
  // signal but the crash signals, so the stop signals still reach the thread that waits for them.
  // The mask is set before the thread exists: it starts with it.
  sigset_t mask, previous;
  sigfillset(&mask);
  for (int signo : kCrashSignals) sigdelset(&mask, signo);
  pthread_sigmask(SIG_BLOCK, &mask, &previous);
  std::thread([] {
    pthread_setname_np(pthread_self(), "crash-watch");
    for (;;) {
      sleep(1);
      ReclaimCrashSignals();
    }
  }).detach();
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

}  // namespace

bool IsDumpCommandLine(int argc, const char* const* argv) {
  return argc > 1 && argv[1] != nullptr && StartsWithIgnoreAsciiCase(argv[1], "-dump");
}

bool InstallCrashHandlers(int argc, const char* const* argv) {
  if (IsDumpCommandLine(argc, argv)) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    WriteDumpForProcess(args);
    WriteLog(1, "%s", kCheckDumpFileLog);
    return false;
  }
  std::call_once(g_install_once, &InstallHandlersOnce);
  InstallThreadCrashHandlers();
  return true;
}

void InstallThreadCrashHandlers() {
  if (t_alt_stack.memory != nullptr) return;
  void* memory = mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (memory == MAP_FAILED) return;
  stack_t stack{};
  stack.ss_sp = memory;
  stack.ss_size = kAltStackSize;
  if (sigaltstack(&stack, nullptr) != 0) {
    munmap(memory, kAltStackSize);
    return;
  }
  t_alt_stack.memory = memory;
}

bool CrashHandlersInstalled() { return g_installed.load(); }

int ReclaimCrashSignals() {
  if (!g_installed.load()) return 0;
  int reclaimed = 0;
  for (int signo : kCrashSignals) {
    struct sigaction current {};
    if (sigaction(signo, nullptr, &current) != 0) continue;
    const bool ours =
        (current.sa_flags & SA_SIGINFO) != 0 && current.sa_sigaction == &OnCrashSignal;
    if (ours) continue;
    const bool handler = (current.sa_flags & SA_SIGINFO) != 0
                             ? current.sa_sigaction != nullptr
                             : current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN;
    // The first library's handler is kept; it is written before it is marked, so the signal
    // handler never sees half of it.
    if (handler && !g_has_foreign[signo].load()) {
      g_foreign[signo] = current;
      g_has_foreign[signo].store(true);
    }
    sigaction(signo, &g_own_action, nullptr);
    ++reclaimed;
  }
  return reclaimed;
}

}  // namespace corvane
