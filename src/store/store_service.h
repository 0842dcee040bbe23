// The catalogue's part in the service lifecycle: StartServices opens the package database (with
// the path fix-up) and then the update queue, both in service mode; StopServices closes them in
// reverse. The application object owns one and adds it to the start order before the game
// server, so the databases are open whenever the server runs.
#pragma once

#include "host/service_lifecycle.h"
#include "store/package_database.h"
#include "store/update_database.h"

namespace corvane {

// The service's two databases as one component (both must open for the game server to start).
class CStoreServiceComponent : public IServiceComponent {
 public:
  // `settings` (the service's account) must outlive the object.
  explicit CStoreServiceComponent(const CAccountSettings& settings);
  int Open() override;
  void Close() override;
  const char* Name() const override { return "catalogue databases"; }

  CPackageDatabase& Packages() { return packages_; }
  CUpdateDatabase& Updates() { return updates_; }

 private:
  const CAccountSettings& settings_;
  CPackageDatabase packages_;
  CUpdateDatabase updates_;
};

}  // namespace corvane
