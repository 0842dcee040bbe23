// Logical paths from the cloud through the mapper, with drive E and the share \\nas\games mapped
// in ZizaViraze.ini and drive F left to its default folder. Any text must be refused or map
// inside its own root:
//  - the components are names (no separator, ".", "..", empty or control byte; ':' is an
//    ordinary byte here, unlike in IsSingleComponent) and the path is the root joined with
//    them, with no byte the OS would cut it at;
//  - once links are resolved (realpath of the deepest part that exists) the path still lies in
//    its root; a link inside the tree (E:\alias -> E:\Games) is followed, which must stay inside;
//  - a name IsSingleComponent accepts maps below E:\ as exactly that one component.
#include <limits.h>
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "fuzz_support.h"
#include "platform/ascii.h"
#include "platform/host_path.h"

namespace {

namespace fs = std::filesystem;

using corvane::fuzz::Check;

struct Roots {
  fs::path e, nas, f;
};

const Roots& MappedRoots() {
  static const Roots roots = [] {
    const fs::path folder = corvane::fuzz::ScratchProgramFolder();
    Roots r{folder / "games", folder / "nas", folder / "drives" / "F"};
    fs::create_directories(r.e / "Games" / "Dota");
    fs::create_directories(r.nas / "Dota" / "bin");
    fs::create_directories(r.f);
    fs::create_directory_symlink(r.e / "Games", r.e / "alias");
    FILE* ini = std::fopen((folder / "ZizaViraze.ini").c_str(), "wb");
    if (!ini) abort();
    const std::string text = "[DriveMap]\r\nE=" + r.e.string() +
                             "\r\n[UncMap]\r\n\\\\nas\\games=" + r.nas.string() + "\r\n";
    std::fputs(text.c_str(), ini);
    std::fclose(ini);
    return r;
  }();
  return roots;
}

std::optional<fs::path> RealPath(const fs::path& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return std::nullopt;
  return fs::path(buf);
}

bool IsWithin(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

void CheckAccepted(const corvane::HostPathResult& r, const Roots& roots) {
  if (r.drive == 'E') {
    Check(r.root == roots.e);
  } else if (r.drive == 'F') {
    Check(r.root == roots.f);
  } else {
    Check(r.drive == 0 && r.root == roots.nas);
  }
  fs::path joined = r.root;
  for (const std::string& part : r.components) {
    Check(!part.empty() && part != "." && part != ".." &&
          part.find_first_of("\\/") == std::string::npos);
    for (unsigned char c : part) Check(c >= 0x20 && c != 0x7F);
    joined /= part;
  }
  Check(joined == r.path);
  Check(std::char_traits<char>::length(r.path.c_str()) == r.path.native().size());

  // The deepest part that exists, with links resolved; what lies below it cannot climb out,
  // as ".." is refused.
  fs::path existing = r.path;
  std::error_code ec;
  while (!fs::exists(fs::symlink_status(existing, ec)) && existing != r.root) {
    existing = existing.parent_path();
  }
  const auto real = RealPath(existing);
  const auto real_root = RealPath(r.root);
  Check(real && real_root && IsWithin(*real, *real_root));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Roots& roots = MappedRoots();
  const std::string text(reinterpret_cast<const char*>(data), size);
  const corvane::HostPathResult r = corvane::ResolveHostPath(text);
  Check(r.ok() == corvane::HostPath(text).has_value());
  if (r.ok()) {
    CheckAccepted(r, roots);
  } else {
    Check(r.path.empty() && r.components.empty());
  }

  if (corvane::IsSingleComponent(text)) {
    const corvane::HostPathResult one = corvane::ResolveHostPath("E:\\" + text);
    Check(one.ok() && one.components.size() == 1 &&
          corvane::EqualsIgnoreAsciiCase(one.components[0], text));
  }
  return 0;
}
