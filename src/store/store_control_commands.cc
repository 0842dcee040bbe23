/*
 * Binds control commands 12 to 15 to the package database: each handler parses the request text
 * into a record, answers 0 when parsing fails, and otherwise returns the database operation's
 * result as the command's answer. The handlers capture the database by reference.
 */
#include "store/store_control_commands.h"

namespace corvane {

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
    // The second argument is true only for the insert, whose record also carries a priority.
    const auto package = ParsePackageEditRecord(r.text, true);
    return package ? static_cast<long>(packages.AddLocalPackage(*package)) : 0L;
  });
  commands.Register(kCmdEditPackageSecondForm, [&packages](const ControlRequest& r, std::string*) {
    const auto edit = ParsePackageEditRecord(r.text, false);
    return edit ? static_cast<long>(packages.EditLocalPackage(*edit)) : 0L;
  });
}

}  // namespace corvane
