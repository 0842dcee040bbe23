// What the program says about the machine it runs on: the one-line system description of the
// start log line, and the machine id the cloud knows the server by.
//
//   DescribeSystem():  "<PRETTY_NAME> RAM <GiB>G x64, PageSize <bytes>, <machine id>"
//                      e.g. "Debian GNU/Linux 12 (bookworm) RAM 16G x64, PageSize 4096, 1a2b…"
//   MachineId():       first 16 hex digits of MD5(A + B), where
//                      A = first 16 of MD5(processor text), B = first 16 of MD5(volume text);
//                      processor text = CPUID vendor + "-%08X%08X" (leaf 1 EDX, EAX)
//                                       + "%08X%08X" (leaf 3 EDX, EAX),
//                      volume text = first 8 hex digits, upper case, of the root file
//                                    system's UUID, "00000000" when it cannot be found.
// The machine id stays the same as long as the processor and the root file system do.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace corvane {

std::string DescribeSystem();
std::string MachineId();

// The parts, exposed for tests and diagnostics.
std::string ProcessorText();
std::string VolumeText();
std::string MachineIdOf(std::string_view processor_text, std::string_view volume_text);

// "%08X" form of a file system UUID: its first 8 hex digits (dashes skipped), upper case;
// "00000000" when the text has fewer than 8 hex digits before anything else.
std::string VolumeSerialOfUuid(std::string_view uuid);

// PRETTY_NAME of an os-release file (shell quoting undone); empty when missing.
std::string OsPrettyName(const std::filesystem::path& os_release);

struct SystemFacts {
  std::string os_name;     // "Linux" when nothing better is known
  uint64_t total_ram = 0;  // bytes
  std::string machine;     // uname machine: "x86_64", "aarch64", …
  long page_size = 0;
  std::string machine_id;
};
SystemFacts GatherSystemFacts();
std::string DescribeSystemOf(const SystemFacts& facts);

// The computer name in its NetBIOS form, as the cloud and the client PCs know the server: the
// host name up to its first dot, upper case (ASCII), at most 15 characters.
std::string ComputerName();
std::string ComputerNameOf(std::string_view host_name);

}  // namespace corvane
