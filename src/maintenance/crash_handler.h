// Crash handling: a crash in any thread leaves a report in "dump/" and ends the process at once
// with exit code 1.
//
// The crashing process does not write the report itself. Its handler starts a second instance
// of the executable, "<exe> -dump -p <pid> -e <record address> -t <tid>", lets that child trace
// it (PR_SET_PTRACER, so Yama's ptrace_scope 1 allows it), waits for the child and _exit(1)s.
// The child attaches to every thread and writes the report (crash_report.h). A child that has
// not ended after 60 s is killed, so that a crashed service always ends.
//
// Handled: SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT (on an alternate signal stack, so a stack
// overflow is caught too), std::terminate (an exception nobody caught, a pure virtual call) and
// the allocator's new-handler. SIGTERM and SIGINT are never touched: they are the stop path.
//
// Only one thread at a time runs the crash path: a second crashing thread waits for the first
// to end the process; a crash inside the crash path ends the process at once.
#pragma once

namespace corvane {

// The process's start: when the first argument starts with "-dump" (any case), this process
// is a dump child: it writes the report for the arguments, logs "*** Error *** Check dump
// file" and returns false, upon which the process ends. Otherwise the handlers are installed
// (once), the calling thread gets its alternate stack, every worker-pool thread will get its
// own, and the result is true.
bool InstallCrashHandlers(int argc, const char* const* argv);

// Gives the calling thread its alternate signal stack (once; freed when the thread ends).
// Signal dispositions are process-wide, the alternate stack is per thread: a thread without one
// still gets a report for every crash but a stack overflow.
void InstallThreadCrashHandlers();

// True once InstallCrashHandlers installed the handlers in this process.
bool CrashHandlersInstalled();

// Puts the crash handlers back where a library replaced them (the BT engine installs its own
// for the copies it guards), keeping the first library handler of each signal to be asked
// before a report is written: it returns when the fault was not its own. A watcher thread
// does this every second once the handlers are installed. Returns how many were put back.
int ReclaimCrashSignals();

// True when argv[1] starts with "-dump", compared without regard to case.
bool IsDumpCommandLine(int argc, const char* const* argv);

inline constexpr char kCheckDumpFileLog[] = "*** Error *** Check dump file";

}  // namespace corvane
