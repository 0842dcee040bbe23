/*
 * Builds a stable machine id and a one-line description of the host from CPUID, the mount table,
 * os-release and a few kernel calls. ProcessorText and VolumeText each produce a text. MachineIdOf
 * hashes each text with MD5, joins their hex prefixes and hashes the result again; MachineId runs
 * the three steps in order. VolumeText finds the root file system's UUID by matching the device
 * numbers from RootDevices against the block devices linked under /dev/disk/by-uuid.
 * GatherSystemFacts fills SystemFacts, which DescribeSystemOf turns into one line, and
 * ComputerName shortens the host name to its NetBIOS form.
 */
#include "platform/system_info.h"

#include <dirent.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "platform/ascii.h"

namespace corvane {
namespace {

// Hex of the whole digest, two lower-case digits per byte with the high nibble first; if OpenSSL
// fails the result is empty, so a caller's substr(0, 16) is empty too.
std::string Md5Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_md5(), nullptr) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0F];
  }
  return out;
}

// Device numbers that stand for the root file system: the one stat reports for "/" and, for
// file systems that report an anonymous device (btrfs, overlays), the source device named in
// the mount table.
std::set<dev_t> RootDevices() {
  std::set<dev_t> devices;
  struct stat st;
  // A failed stat only leaves this device out; the mount table can still supply one.
  if (::stat("/", &st) == 0) devices.insert(st.st_dev);
  std::ifstream mounts("/proc/self/mountinfo");
  std::string line;
  while (std::getline(mounts, line)) {
    // id parent maj:min root mount-point options ... - fstype source super-options
    std::istringstream fields(line);
    std::string id, parent, majmin, root, mount_point;
    fields >> id >> parent >> majmin >> root >> mount_point;
    // Only mounts on "/" count; when several mounts are stacked there, each of those lines adds
    // its source device.
    if (mount_point != "/") continue;
    // A variable number of optional fields sits between the mount point and the separator, so
    // fstype and source are read after " - " rather than by position.
    size_t dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream tail(line.substr(dash + 3));
    std::string fstype, source;
    tail >> fstype >> source;
    // Sources such as "overlay" or "none" fail the prefix or the S_ISBLK test. st_rdev is the
    // device the node stands for, which is what a stat of a by-uuid link reports as well.
    if (source.starts_with("/dev/") && ::stat(source.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) {
      devices.insert(st.st_rdev);
    }
  }
  return devices;
}

std::string RootFileSystemUuid() {
  const std::set<dev_t> devices = RootDevices();
  const char* folder = "/dev/disk/by-uuid";
  DIR* dir = ::opendir(folder);
  if (!dir) return {};
  std::string uuid;
  // The entries are symlinks, and stat follows them to the device node, so st_rdev is the block
  // device each UUID names; the first match in readdir order wins.
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    struct stat st;
    std::string path = std::string(folder) + "/" + e->d_name;
    if (::stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode) && devices.count(st.st_rdev)) {
      uuid = e->d_name;
      break;
    }
  }
  ::closedir(dir);
  return uuid;
}

// Undoes shell-style quoting: quote characters are dropped and toggle the quoted state, and a
// backslash takes the next character literally except inside single quotes. Example: "Debian
// \"x\"" with outer double quotes gives Debian "x".
std::string Unquote(std::string_view value) {
  std::string out;
  char quote = 0;
  for (size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (quote == 0 && (c == '"' || c == '\'')) {
      quote = c;
    } else if (quote != 0 && c == quote) {
      quote = 0;
    } else if (c == '\\' && quote != '\'' && i + 1 < value.size()) {
      out += value[++i];
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

// Leaf 0 gives the 12 vendor characters in EBX, EDX, ECX order; then come leaf 1 EDX and EAX and
// leaf 3 EDX and EAX as 8 upper-case hex digits each, so the text is 12 + 1 + 32 = 45 characters
// and fits the 64-byte buffer.
std::string ProcessorText() {
#if defined(__x86_64__) || defined(__i386__)
  unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
  __cpuid(0, eax, ebx, ecx, edx);
  char vendor[13] = {};
  std::memcpy(vendor, &ebx, 4);
  std::memcpy(vendor + 4, &edx, 4);
  std::memcpy(vendor + 8, &ecx, 4);
  char text[64];
  __cpuid(1, eax, ebx, ecx, edx);
  // The leaf 3 call overwrites all four registers, so the leaf 1 values are saved first.
  unsigned int eax1 = eax, edx1 = edx;
  __cpuid(3, eax, ebx, ecx, edx);
  std::snprintf(text, sizeof text, "%s-%08X%08X%08X%08X", vendor, edx1, eax1, edx, eax);
  return text;
#else
  // No CPUID: the same shape with the machine name in place of the vendor.
  struct utsname u;
  std::string machine = ::uname(&u) == 0 ? u.machine : "unknown";
  return machine + "-00000000000000000000000000000000";
#endif
}

// Example: "1a2b-3c4d-…" gives "1A2B3C4D"; "12-3g…" stops at g after 3 digits and gives
// "00000000", as does the empty string that an unfound root UUID produces.
std::string VolumeSerialOfUuid(std::string_view uuid) {
  std::string serial;
  for (char c : uuid) {
    if (serial.size() == 8) break;
    if (c == '-') continue;
    if (!IsAsciiHexDigit(c)) break;
    serial += AsciiUpper(c);
  }
  return serial.size() == 8 ? serial : "00000000";
}

std::string VolumeText() { return VolumeSerialOfUuid(RootFileSystemUuid()); }

// Both inner hashes are cut to 16 hex characters before they are joined, so the outer MD5 reads 32
// characters when both succeed.
std::string MachineIdOf(std::string_view processor_text, std::string_view volume_text) {
  std::string a = Md5Hex(processor_text).substr(0, 16);
  std::string b = Md5Hex(volume_text).substr(0, 16);
  return Md5Hex(a + b).substr(0, 16);
}

std::string MachineId() { return MachineIdOf(ProcessorText(), VolumeText()); }

// Returns the value of the first PRETTY_NAME line. A CRLF line has its \r dropped first so it does
// not end up in the value, and a missing file reads as no lines and gives an empty string.
std::string OsPrettyName(const std::filesystem::path& os_release) {
  std::ifstream in(os_release);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("PRETTY_NAME=")) return Unquote(std::string_view(line).substr(12));
  }
  return {};
}

SystemFacts GatherSystemFacts() {
  SystemFacts facts;
  // /etc/os-release is tried first; the second file is read only when the first gives no name.
  for (const char* file : {"/etc/os-release", "/usr/lib/os-release"}) {
    facts.os_name = OsPrettyName(file);
    if (!facts.os_name.empty()) break;
  }
  if (facts.os_name.empty()) facts.os_name = "Linux";
  struct sysinfo si;
  // totalram counts units of mem_unit bytes; widening to 64 bits before the multiply keeps a large
  // RAM size from overflowing. On failure the field stays 0.
  if (::sysinfo(&si) == 0) facts.total_ram = static_cast<uint64_t>(si.totalram) * si.mem_unit;
  struct utsname u;
  if (::uname(&u) == 0) facts.machine = u.machine;
  // sysconf returns -1 on failure, and that value is stored as it is.
  facts.page_size = ::sysconf(_SC_PAGESIZE);
  facts.machine_id = MachineId();
  return facts;
}

std::string DescribeSystemOf(const SystemFacts& facts) {
  // Example: 17179869184 bytes is 16.0 GiB and prints as " RAM 16G "; %.0f rounds, so 15.6 GiB
  // also shows as 16.
  const double gib = static_cast<double>(facts.total_ram) / (1024.0 * 1024.0 * 1024.0);
  std::string arch;
  // x86_64 shows as x64, and i386 to i686 (four characters, i…86) as x86; anything else shows as
  // uname reports it, or as "unknown" when empty.
  if (facts.machine == "x86_64") {
    arch = "x64";
  } else if (facts.machine.size() == 4 && facts.machine[0] == 'i' &&
             facts.machine.ends_with("86")) {
    arch = "x86";
  } else {
    arch = facts.machine.empty() ? "unknown" : facts.machine;
  }
  char ram[64];
  std::snprintf(ram, sizeof ram, " RAM %.0fG ", gib);
  return facts.os_name + ram + arch + ", PageSize " + std::to_string(facts.page_size) + ", " +
         facts.machine_id;
}

std::string DescribeSystem() { return DescribeSystemOf(GatherSystemFacts()); }

std::string ComputerNameOf(std::string_view host_name) {
  constexpr size_t kNetbiosNameMax = 15;
  // find returns npos when there is no dot, and substr(0, npos) keeps the whole name. Example:
  // "gamecenterserver01" is cut to "gamecenterserve" and returned as "GAMECENTERSERVE".
  const std::string_view short_name = host_name.substr(0, host_name.find('.'));
  return ToUpperAscii(short_name.substr(0, kNetbiosNameMax));
}

std::string ComputerName() {
  char name[256] = {};
  // One byte is held back from gethostname, so the zeroed buffer still ends in a terminator when
  // the name is truncated.
  if (gethostname(name, sizeof(name) - 1) != 0) return {};
  return ComputerNameOf(name);
}

}  // namespace corvane
