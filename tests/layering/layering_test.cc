// The dependency direction of the src/ folders, checked over every include in the tree:
//
//   platform <- host <- store <- cloud <- distribution <- (menu, lan) <- gui
//   maintenance uses host and platform; app uses everything and nothing uses app.
//
// The build enforces the same rule through each library's include path; this test says which
// file broke it, and catches includes the compiler would still find through another library.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const std::map<std::string, std::set<std::string>>& Allowed() {
  static const std::map<std::string, std::set<std::string>> table = [] {
    std::map<std::string, std::set<std::string>> t;
    t["platform"] = {};
    t["host"] = {"platform"};
    t["store"] = {"host", "platform"};
    t["cloud"] = {"store", "host", "platform"};
    t["distribution"] = {"cloud", "store", "host", "platform"};
    t["menu"] = {"distribution", "cloud", "store", "host", "platform"};
    t["lan"] = {"distribution", "cloud", "store", "host", "platform"};
    t["gui"] = {"menu", "lan", "distribution", "cloud", "store", "host", "platform"};
    t["maintenance"] = {"host", "platform"};
    t["app"] = {"gui",   "menu", "lan",      "distribution", "cloud",
                "store", "host", "platform", "maintenance"};
    return t;
  }();
  return table;
}

// Whether a file of `from` may include a header of `to`. Unknown folders never pass, so a new
// folder must be placed in the table before anything includes it.
bool MayInclude(const std::string& from, const std::string& to) {
  if (from == to) return Allowed().count(from) != 0;
  auto it = Allowed().find(from);
  return it != Allowed().end() && it->second.count(to) != 0;
}

struct Violation {
  std::string file;
  int line;
  std::string include;
};

std::vector<Violation> Scan(const fs::path& src) {
  static const std::regex kInclude(R"re(^\s*#\s*include\s*"([A-Za-z0-9_]+)/)re");
  std::set<std::string> folders;
  for (const auto& entry : fs::directory_iterator(src)) {
    if (entry.is_directory()) folders.insert(entry.path().filename().string());
  }
  std::vector<Violation> found;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    const auto ext = entry.path().extension();
    if (!entry.is_regular_file() || (ext != ".h" && ext != ".cc")) continue;
    const fs::path relative = fs::relative(entry.path(), src);
    const std::string from = relative.begin()->string();
    std::ifstream in(entry.path());
    std::string text;
    int number = 0;
    while (std::getline(in, text)) {
      ++number;
      std::smatch m;
      if (!std::regex_search(text, m, kInclude)) continue;
      const std::string to = m[1];
      // Includes that are not of a src/ folder (system, generated) are not layers.
      if (folders.count(to) == 0) continue;
      if (!MayInclude(from, to)) found.push_back({relative.string(), number, text});
    }
  }
  return found;
}

TEST(LayeringTest, RuleFollowsTheDependencyTable) {
  struct Case {
    const char* from;
    const char* to;
    bool allowed;
  };
  const Case cases[] = {
      {"platform", "platform", true},
      {"platform", "host", false},
      {"host", "platform", true},
      {"host", "store", false},
      {"store", "host", true},
      {"store", "cloud", false},
      {"cloud", "store", true},
      {"cloud", "distribution", false},
      {"distribution", "cloud", true},
      {"lan", "distribution", true},
      {"lan", "menu", false},
      {"menu", "lan", false},
      {"gui", "lan", true},
      {"gui", "maintenance", false},
      {"maintenance", "host", true},
      {"maintenance", "store", false},
      {"app", "gui", true},
      {"app", "maintenance", true},
      {"host", "app", false},
      {"gui", "app", false},
      {"newfolder", "host", false},
      {"newfolder", "newfolder", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MayInclude(c.from, c.to), c.allowed) << c.from << " -> " << c.to;
  }
}

TEST(LayeringTest, EverySourceFollowsTheDependencyDirection) {
  const fs::path src = fs::path(CORVANE_SOURCE_DIR) / "src";
  ASSERT_TRUE(fs::is_directory(src / "host")) << src;
  for (const auto& entry : fs::directory_iterator(src)) {
    if (entry.is_directory()) {
      EXPECT_TRUE(Allowed().count(entry.path().filename().string()))
          << entry.path().filename() << " is not in the dependency table";
    }
  }
  for (const Violation& v : Scan(src)) {
    ADD_FAILURE() << v.file << ":" << v.line << ": " << v.include;
  }
}

}  // namespace
