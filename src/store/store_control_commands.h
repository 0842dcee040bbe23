// The catalogue edits that the manager sends over the control channel (commands 12-15): one
// record of tab-separated fields, parsed here and applied to the service's package database.
// A record with too few fields is refused without touching the database.
#pragma once

#include <optional>
#include <string>

#include "host/control_commands.h"
#include "store/package_database.h"

namespace corvane {

// Splits a control record at every tab (empty fields stay) and reads the fields of command 13/15
// (12 fields) or, with `with_priority`, command 14 (13 fields). Nullopt when fields are missing.
std::optional<PackageEdit> ParsePackageEditRecord(const std::string& text, bool with_priority);

// Command 12: id, auto update, priority, folder path.
struct UpdateOptions {
  int id = 0;
  int auto_update = -1;
  int priority = -1;
  std::string local_path;
};
std::optional<UpdateOptions> ParseUpdateOptionsRecord(const std::string& text);

// Registers 12 (update options), 13 (edit), 14 (insert a local game) and 15 (edit, second
// form) on `packages`, which must outlive the registration; it may be closed (the edits then
// answer 0).
void RegisterStoreControlCommands(CControlCommands& commands, CPackageDatabase& packages);

}  // namespace corvane
