#include "store/store_control_commands.h"

#include "store/store_service.h"

namespace corvane {

long CStoreControlCommands::UpdatePackageField(const std::string& fields) {
  const auto options = ParseUpdateOptionsRecord(fields);
  if (!options) return 0;
  return packages_.SetUpdateOptions(options->id, options->auto_update, options->priority,
                                    options->local_path);
}

long CStoreControlCommands::EditPackage(const std::string& fields) {
  const auto edit = ParsePackageEditRecord(fields, false);
  return edit ? packages_.EditPackage(*edit) : 0;
}

long CStoreControlCommands::InsertPackage(const std::string& fields) {
  const auto package = ParsePackageEditRecord(fields, true);
  return package ? packages_.AddLocalPackage(*package) : 0;
}

long CStoreControlCommands::EditPackageSecondForm(const std::string& fields) {
  const auto edit = ParsePackageEditRecord(fields, false);
  return edit ? packages_.EditLocalPackage(*edit) : 0;
}

CStoreControlCommands& ServiceStoreControlCommands() {
  static CStoreControlCommands* commands = new CStoreControlCommands(ServicePackageDatabase());
  return *commands;
}

}  // namespace corvane
