/*
 * Builds the text crash report that the dump child writes for another running instance of the same
 * executable, and stores it in a fresh file under the program's dump folder. WriteDumpForProcess
 * parses the "-dump" arguments, opens the file and hands the work to Report. Report turns away
 * pids that are not this executable, reports the target's modules to libdwfl, reads the crash
 * record from the target's memory, attaches, walks each thread's stack through OnThread and
 * OnFrame, and lists the modules through OnModule. DescribeAddress resolves each program counter
 * through that same Dwfl session, so the modules must be reported before any lookup.
 */
#include "maintenance/crash_report.h"

#include <cxxabi.h>
#include <elfutils/libdwfl.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <system_error>

#include "maintenance/crash_record.h"
#include "platform/ascii.h"
#include "platform/program_folder.h"
#include "platform/system_info.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// Deep enough for any real call chain; a stack overflow's thousands of frames are cut.
constexpr size_t kMaxFramesPerThread = 200;

// Lower-case hex with a "0x" prefix, e.g. 255 gives "0xff"; 24 bytes hold "0x", at most 16 digits
// and the terminator.
std::string Hex(uint64_t value) {
  char text[24];
  snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

// Message text for an errno value, used right after failed system calls.
std::string ErrnoText(int code) { return std::error_code(code, std::generic_category()).message(); }

// Accepts the whole text only: an optional "0x"/"0X" for base 16, then digits that from_chars must
// consume to the end. "12x" fails, "0x" alone is empty after the prefix and fails, and a value
// beyond T fails. For a signed T a leading minus parses, so "-1" yields a pid that RefusalFor
// later rejects.
template <typename T>
bool ParseNumber(const std::string& text, int base, T* out) {
  std::string_view digits = text;
  if (base == 16 && (StartsWithIgnoreAsciiCase(digits, "0x"))) digits.remove_prefix(2);
  if (digits.empty()) return false;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), *out, base);
  return ec == std::errc() && end == digits.data() + digits.size();
}

// Status 0 means demangling succeeded; otherwise the raw symbol is kept, so a plain C name shows
// unchanged.
std::string Demangle(const char* name) {
  int status = 0;
  char* plain = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string text = status == 0 && plain != nullptr ? plain : name;
  free(plain);
  return text;
}

// "Function (file.cc:12)  [module]" for an address of the traced process.
std::string DescribeAddress(Dwfl* dwfl, uint64_t address) {
  // No module maps the address, for example a pc outside every mapping, so no name or line can be
  // found.
  Dwfl_Module* module = dwfl_addrmodule(dwfl, address);
  if (module == nullptr) return "??";
  std::string text;
  const char* name = dwfl_module_addrname(module, address);
  text = name != nullptr ? Demangle(name) : "??";
  // File and line appear only when debug information for the module was found.
  if (Dwfl_Line* line = dwfl_module_getsrc(module, address)) {
    int number = 0;
    const char* file = dwfl_lineinfo(line, nullptr, &number, nullptr, nullptr, nullptr);
    if (file != nullptr) text += " (" + std::string(file) + ":" + std::to_string(number) + ")";
  }
  const char* module_name =
      dwfl_module_info(module, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  if (module_name != nullptr) text += "  [" + fs::path(module_name).filename().string() + "]";
  return text;
}

struct Frame {
  uint64_t pc = 0;
  bool activation = false;  // the pc is where the thread stood, not a return address
};
struct ThreadTrace {
  std::vector<Frame> frames;
  // Set when kMaxFramesPerThread frames were kept and the walk had at least one more.
  bool truncated = false;
  // libdwfl's message, kept only when the walk produced no frame at all.
  std::string error;
};

int OnFrame(Dwfl_Frame* state, void* arg) {
  auto* trace = static_cast<ThreadTrace*>(arg);
  Dwarf_Addr pc = 0;
  bool activation = false;
  if (!dwfl_frame_pc(state, &pc, &activation)) return DWARF_CB_ABORT;
  // Checked after the pc was read, so truncated means a frame beyond the limit really exists; the
  // first 200 are kept.
  if (trace->frames.size() >= kMaxFramesPerThread) {
    trace->truncated = true;
    return DWARF_CB_ABORT;
  }
  trace->frames.push_back({pc, activation});
  return DWARF_CB_OK;
}

int OnThread(Dwfl_Thread* thread, void* arg) {
  auto* traces = static_cast<std::map<long, ThreadTrace>*>(arg);
  ThreadTrace& trace = (*traces)[dwfl_thread_tid(thread)];
  // A walk that stops with an error, or on the frame limit, after some frames keeps them without
  // an error line; only an empty walk records dwfl_errmsg. Returning OK moves on to the next
  // thread either way.
  if (dwfl_thread_getframes(thread, &OnFrame, &trace) != 0 && trace.frames.empty()) {
    trace.error = dwfl_errmsg(-1);
  }
  return DWARF_CB_OK;
}

// Appends "  <start>-<end>  <name>" per module, both bounds in hex, with the end taken from
// dwfl_module_info.
int OnModule(Dwfl_Module* module, void**, const char* name, Dwarf_Addr start, void* arg) {
  Dwarf_Addr end = 0;
  dwfl_module_info(module, nullptr, nullptr, &end, nullptr, nullptr, nullptr, nullptr);
  *static_cast<std::string*>(arg) += "  " + Hex(start) + "-" + Hex(end) + "  " + name + "\n";
  return DWARF_CB_OK;
}

// Why `pid` may not be traced, or empty when it is another running instance of this program.
std::string RefusalFor(long pid) {
  // pid_t is narrower than long, so larger values would wrap in the later casts.
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) {
    return "process " + std::to_string(pid) + ": no such process";
  }
  if (pid == getpid()) return "process " + std::to_string(pid) + " is the dump writer itself";
  struct stat own {
  }, other{};
  // Identity is the device and inode of the files the two exe links resolve to, so a copy of the
  // program at another path counts as a different program.
  if (stat("/proc/self/exe", &own) != 0) return "cannot read the own executable";
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  // stat of another process's exe link fails, e.g. ENOENT once it has gone or EACCES when it may
  // not be inspected; errno is read right after.
  if (stat(link.c_str(), &other) != 0) {
    return "process " + std::to_string(pid) + ": " + ErrnoText(errno);
  }
  if (own.st_dev != other.st_dev || own.st_ino != other.st_ino) {
    return "process " + std::to_string(pid) + " is not an instance of this program";
  }
  return "";
}

// The crash record at `address` in `pid`, or the reason it cannot be used.
std::optional<CrashRecord> ReadCrashRecord(long pid, uintptr_t address, std::string* why) {
  CrashRecord record;
  iovec local{&record, sizeof record};
  iovec remote{reinterpret_cast<void*>(address), sizeof record};
  // The whole record is copied in one call; a partial read counts as no record, just like a failed
  // one.
  ssize_t got = process_vm_readv(static_cast<pid_t>(pid), &local, 1, &remote, 1, 0);
  if (got != static_cast<ssize_t>(sizeof record)) {
    *why = "no crash record at " + Hex(address) + ": " +
           (got < 0 ? ErrnoText(errno) : std::string("short read"));
    return std::nullopt;
  }
  // Both must hold: foreign or zeroed memory fails the magic, and a record left by another process
  // fails the pid.
  if (record.magic != kCrashRecordMagic || record.pid != pid) {
    *why = "no crash record at " + Hex(address);
    return std::nullopt;
  }
  // The strings come from another process and may lack a terminator; forcing one keeps the later
  // std::string constructions inside the arrays.
  record.kind[sizeof record.kind - 1] = '\0';
  record.detail[sizeof record.detail - 1] = '\0';
  return record;
}

std::string Report(const DumpArguments& dump, bool* complete) {
  *complete = false;
  // Every early return below still yields these header lines plus one "Error:" line, with complete
  // left false.
  std::string out = "CorvaneServer crash report\n";
  out += "System: " + DescribeSystem() + "\n";
  out += "Process: " + std::to_string(dump.pid) + "  Crashed thread: " + std::to_string(dump.tid) +
         "\n";
  if (!dump.valid)
    return out + "Error: the arguments are not \"-dump -p <pid> -e <address> -t <tid>\"\n";
  if (std::string refusal = RefusalFor(dump.pid); !refusal.empty()) {
    return out + "Error: " + refusal + "\n";
  }

  static const Dwfl_Callbacks kCallbacks = {
      .find_elf = dwfl_linux_proc_find_elf,
      .find_debuginfo = dwfl_standard_find_debuginfo,
      .section_address = nullptr,
      .debuginfo_path = nullptr,
  };
  std::unique_ptr<Dwfl, void (*)(Dwfl*)> dwfl(dwfl_begin(&kCallbacks), &dwfl_end);
  if (!dwfl) return out + "Error: " + dwfl_errmsg(-1) + "\n";
  // Reported modules take effect at dwfl_report_end. A positive result of dwfl_linux_proc_report
  // is an errno value and a negative one a libdwfl error, hence the two texts.
  dwfl_report_begin(dwfl.get());
  const int reported = dwfl_linux_proc_report(dwfl.get(), static_cast<pid_t>(dump.pid));
  dwfl_report_end(dwfl.get(), nullptr, nullptr);
  if (reported != 0) {
    return out + "Error: cannot read the modules of process " + std::to_string(dump.pid) + ": " +
           (reported > 0 ? ErrnoText(reported) : dwfl_errmsg(-1)) + "\n";
  }

  std::string why;
  // A missing record is not fatal: the Fault line gives the reason and the stacks are still
  // collected.
  std::optional<CrashRecord> record = ReadCrashRecord(dump.pid, dump.record_address, &why);
  if (record) {
    out += "Fault: " + std::string(record->kind);
    if (record->signal != 0) {
      out += " (code " + std::to_string(record->code) + ")";
      // Only a fault the kernel raised has an address; a signal sent by a process (code 0 or
      // below: kill, tgkill, abort) carries the sender there instead.
      if (record->code > 0) out += " at address " + Hex(record->fault_address);
    }
    // A pc of 0 means there was no interrupted context, so the location part is left out.
    if (record->pc != 0) {
      out += ", pc " + Hex(record->pc) + " in " + DescribeAddress(dwfl.get(), record->pc);
    }
    out += "\n";
    if (record->detail[0] != '\0') out += "Detail: " + std::string(record->detail) + "\n";
  } else {
    out += "Fault: unknown (" + why + ")\n";
  }

  // false tells libdwfl to attach and stop the threads itself rather than assume they are already
  // stopped under ptrace.
  const int attached = dwfl_linux_proc_attach(dwfl.get(), static_cast<pid_t>(dump.pid), false);
  if (attached != 0) {
    return out + "Error: cannot attach to process " + std::to_string(dump.pid) + ": " +
           (attached > 0 ? ErrnoText(attached) : dwfl_errmsg(-1)) + "\n";
  }
  std::map<long, ThreadTrace> traces;
  // An error after some threads were read keeps going with those threads.
  if (dwfl_getthreads(dwfl.get(), &OnThread, &traces) != 0 && traces.empty()) {
    return out + "Error: cannot read the threads of process " + std::to_string(dump.pid) + ": " +
           dwfl_errmsg(-1) + "\n";
  }

  // The crashed thread first, then the others in id order.
  std::vector<long> order;
  // The count check keeps a crashed tid that was not found out of the order, so traces[tid] below
  // never adds an empty entry.
  if (traces.count(dump.tid) != 0) order.push_back(dump.tid);
  for (const auto& [tid, trace] : traces) {
    if (tid != dump.tid) order.push_back(tid);
  }
  for (long tid : order) {
    const ThreadTrace& trace = traces[tid];
    out += "\nThread " + std::to_string(tid) + (tid == dump.tid ? " (crashed)" : "") + "\n";
    if (!trace.error.empty()) out += "  Error: " + trace.error + "\n";
    // Example: a return address 0x401236 is looked up as 0x401235, inside the call, so the shown
    // line is the call's; activation frames and pc 0 are used unchanged.
    for (size_t i = 0; i < trace.frames.size(); ++i) {
      const Frame& frame = trace.frames[i];
      // A return address points after the call; look up the call itself.
      const uint64_t lookup = frame.activation || frame.pc == 0 ? frame.pc : frame.pc - 1;
      out += "  #" + std::to_string(i) + "  " + Hex(frame.pc) + "  " +
             DescribeAddress(dwfl.get(), lookup) + "\n";
    }
    if (trace.truncated) out += "  ... more frames\n";
  }

  out += "\nModules\n";
  // The module list follows all threads and is written whenever threads were read.
  dwfl_getmodules(dwfl.get(), &OnModule, &out, 0);
  *complete = !traces.empty();
  return out;
}

}  // namespace

// Exactly seven arguments in this order, with only "-dump" compared ignoring case: "-dump -p 1234
// -e 7ffd1000 -t 1240" gives pid 1234, record_address 0x7ffd1000, tid 1240.
DumpArguments ParseDumpArguments(const std::vector<std::string>& args) {
  DumpArguments dump;
  if (args.size() != 7 || !EqualsIgnoreAsciiCase(args[0], "-dump") || args[1] != "-p" ||
      args[3] != "-e" || args[5] != "-t") {
    return dump;
  }
  // Filled separately so that any bad number returns the all-zero default rather than half-set
  // fields.
  DumpArguments parsed;
  if (!ParseNumber(args[2], 10, &parsed.pid) || !ParseNumber(args[4], 16, &parsed.record_address) ||
      !ParseNumber(args[6], 10, &parsed.tid)) {
    return dump;
  }
  parsed.valid = true;
  return parsed;
}

// tm_year counts from 1900 and tm_mon from 0, hence the offsets; millisecond 7 prints as "07", 123
// as "123", and random 5 as "05".
fs::path DumpFilePath(const fs::path& folder, const std::tm& when, int millisecond,
                      int random_0_99) {
  char name[64];
  snprintf(name, sizeof name, "%04d-%02d-%02d-%02d-%02d-%02d-%02d-%02d.dmp", when.tm_year + 1900,
           when.tm_mon + 1, when.tm_mday, when.tm_hour, when.tm_min, when.tm_sec, millisecond,
           random_0_99);
  return folder / name;
}

bool WriteDumpForProcess(const std::vector<std::string>& args, fs::path* written) {
  const DumpArguments dump = ParseDumpArguments(args);

  // Creation errors are ignored; a missing folder makes the open below fail and the function
  // return false.
  const fs::path folder = ProgramFile("dump");
  std::error_code ec;
  fs::create_directories(folder, ec);
  const auto now = std::chrono::system_clock::now();
  const time_t seconds = std::chrono::system_clock::to_time_t(now);
  const int millisecond = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  std::tm local{};
  localtime_r(&seconds, &local);
  std::random_device random;
  // The 0..99 suffix separates dumps written within the same millisecond.
  const fs::path path = DumpFilePath(folder, local, millisecond, static_cast<int>(random() % 100));
  // Set before opening, so the caller learns the path even when open fails.
  if (written != nullptr) *written = path;

  // Created or truncated, never through a link planted in the dump folder.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0640);
  if (fd < 0) return false;
  bool complete = false;
  // The report is built fully in memory first; with invalid arguments it still holds the header
  // and an error line.
  const std::string text = Report(dump, &complete);
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    // Retries on EINTR and continues after partial writes; any other error or a zero-byte write
    // stops with done short of the size.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
  // True only when threads were traced and every byte reached the file.
  return complete && done == text.size();
}

}  // namespace corvane
