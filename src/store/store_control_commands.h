// The catalogue edits that the manager sends over the control channel (commands 12–15): one
// record of tab-separated fields, parsed here and applied to the service's package database.
// A record with too few fields is refused without touching the database.
#pragma once

#include <string>

#include "host/control_commands.h"
#include "store/package_database.h"

namespace corvane {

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
