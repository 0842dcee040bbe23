// The catalogue edits that the manager sends over the control channel (commands 12–15): one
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

class CStoreControlCommands : public IControlCommands {
 public:
  // `packages` must outlive the instance; it may be closed (the edits then answer 0).
  explicit CStoreControlCommands(CPackageDatabase& packages) : packages_(packages) {}

  long UpdatePackageField(const std::string& fields) override;     // 12
  long EditPackage(const std::string& fields) override;            // 13
  long InsertPackage(const std::string& fields) override;          // 14
  long EditPackageSecondForm(const std::string& fields) override;  // 15

 private:
  CPackageDatabase& packages_;
};

// The service's instance, on ServicePackageDatabase().
CStoreControlCommands& ServiceStoreControlCommands();

}  // namespace corvane
