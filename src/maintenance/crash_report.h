// The dump child's work: a crash report of another instance of this program, written from
// outside while the crashed process waits.
//
// File: dump/YYYY-MM-DD-hh-mm-ss-<ms>-<rr>.dmp beside the executable (local time, milliseconds
// at least two digits, rr a random number 0..99). The name keeps the old ".dmp"; the content is
// text:
//
//   CorvaneServer crash report
//   System: <DescribeSystem>
//   Process: <pid>  Crashed thread: <tid>
//   Fault: SIGSEGV (code 1) at address 0x0, pc 0x… in Function (file.cc:12)
//   Detail: <exception type: text>                       only when known
//
//   Thread <tid> (crashed)
//     #0  0x…  Function (file.cc:12)  [module]
//     …
//   Thread <tid>
//     …
//
//   Modules
//     0x…-0x…  /path/of/module
//
// When the crashed process cannot be read (not an instance of this program, no such process,
// tracing refused), the file holds the reason instead of the threads.
#pragma once

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

namespace corvane {

// What "-dump -p <pid> -e <address> -t <tid>" names. `valid` is false when the arguments do not
// have that form (then the numbers are 0).
struct DumpArguments {
  bool valid = false;
  long pid = 0;
  uintptr_t record_address = 0;
  long tid = 0;
};
DumpArguments ParseDumpArguments(const std::vector<std::string>& args);

// "dump/<name>.dmp" below `folder` for the local time `when` + `millisecond`.
std::filesystem::path DumpFilePath(const std::filesystem::path& folder, const std::tm& when,
                                   int millisecond, int random_0_99);

// Writes the report for `args` (the arguments after the program name, "-dump" first) into a new
// file in the dump folder. Returns true when the crashed process's threads were written; the
// file exists either way. `written`, when given, receives its path.
bool WriteDumpForProcess(const std::vector<std::string>& args,
                         std::filesystem::path* written = nullptr);

}  // namespace corvane
