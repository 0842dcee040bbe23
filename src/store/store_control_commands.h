// The catalogue edits that the manager sends over the control channel (commands 12-15): one
// record of tab-separated fields, parsed here and applied to the service's package database.
// A record with too few fields is refused without touching the database.
#pragma once

#include "host/control_commands.h"
#include "store/package_database.h"

namespace corvane {

// Registers 12 (update options), 13 (edit), 14 (insert a local game) and 15 (edit, second
// form) on `packages`, which must outlive the registration; it may be closed (the edits then
// answer 0).
void RegisterStoreControlCommands(CControlCommands& commands, CPackageDatabase& packages);

}  // namespace corvane
