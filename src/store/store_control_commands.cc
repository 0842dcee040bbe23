#include "store/store_control_commands.h"

#include <vector>

#include "store/store_text.h"

namespace corvane {
namespace {

std::vector<std::string> SplitTabs(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t tab = text.find('\t', start);
    out.push_back(text.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) break;
    start = tab + 1;
  }
  return out;
}

}  // namespace

std::optional<PackageEdit> ParsePackageEditRecord(const std::string& text, bool with_priority) {
  const std::vector<std::string> f = SplitTabs(text);
  if (f.size() < (with_priority ? 13u : 12u)) return std::nullopt;
  PackageEdit e;
  e.id = ParseLeadingInt(f[0]);
  e.name = f[1];
  e.size_k = ParseLeadingInt(f[2]);
  e.local_path = f[3];
  e.run_exe = f[4];
  e.cmd_param = f[5];
  e.class_name = f[6];
  e.save_data = f[7];
  e.icon_file = f[8];
  e.match_only = ParseLeadingInt(f[9]);
  e.match_files = f[10];
  e.favorite = ParseLeadingInt(f[11]);
  if (with_priority) e.priority = ParseLeadingInt(f[12]);
  return e;
}

std::optional<UpdateOptions> ParseUpdateOptionsRecord(const std::string& text) {
  const std::vector<std::string> f = SplitTabs(text);
  if (f.size() < 4) return std::nullopt;
  return UpdateOptions{ParseLeadingInt(f[0]), ParseLeadingInt(f[1]), ParseLeadingInt(f[2]), f[3]};
}

void RegisterStoreControlCommands(CControlCommands& commands, CPackageDatabase& packages) {
  commands.Register(kCmdUpdatePackageField, [&packages](const ControlRequest& r, std::string*) {
    const auto options = ParseUpdateOptionsRecord(r.text);
    if (!options) return 0L;
    return static_cast<long>(packages.SetUpdateOptions(options->id, options->auto_update,
                                                       options->priority, options->local_path));
  });
  commands.Register(kCmdEditPackage, [&packages](const ControlRequest& r, std::string*) {
    const auto edit = ParsePackageEditRecord(r.text, false);
    return edit ? static_cast<long>(packages.EditPackage(*edit)) : 0L;
  });
  commands.Register(kCmdInsertPackage, [&packages](const ControlRequest& r, std::string*) {
    const auto package = ParsePackageEditRecord(r.text, true);
    return package ? static_cast<long>(packages.AddLocalPackage(*package)) : 0L;
  });
  commands.Register(kCmdEditPackageSecondForm, [&packages](const ControlRequest& r, std::string*) {
    const auto edit = ParsePackageEditRecord(r.text, false);
    return edit ? static_cast<long>(packages.EditLocalPackage(*edit)) : 0L;
  });
}

}  // namespace corvane
