// The record a crashing process leaves for its dump child.
//
// The crash handler fills one static record and passes its address to the child as "-e <hex>";
// the child reads it from the crashed process's memory (process_vm_readv) and trusts it only
// when the magic and the process id match. All fields are plain integers and fixed arrays, so
// the handler can fill it with async-signal-safe code and both sides agree on its layout (the
// child is the same executable).
//
//   | magic u64 | pid i32 | tid i32 | signal i32 | code i32 | fault u64 | pc u64 | sp u64 |
//   | kind char[32] | detail char[256] |
#pragma once

#include <cstdint>

namespace corvane {

inline constexpr uint64_t kCrashRecordMagic = 0x43524153485245ull;  // "CRASHRE"

struct CrashRecord {
  uint64_t magic = 0;
  int32_t pid = 0;
  int32_t tid = 0;             // the crashed thread
  int32_t signal = 0;          // 0 when no signal ended the process (terminate, out of memory)
  int32_t code = 0;            // siginfo si_code
  uint64_t fault_address = 0;  // siginfo si_addr
  uint64_t pc = 0;             // instruction pointer of the interrupted context, 0 when none
  uint64_t sp = 0;
  char kind[32] = {};     // "SIGSEGV", "terminate", "out of memory", …
  char detail[256] = {};  // the unhandled exception's type and text, when known
};

}  // namespace corvane
