#include "store/store_service.h"

#include "host/settings.h"

namespace corvane {

CStoreServiceComponent::CStoreServiceComponent(const CAccountSettings& settings)
    : settings_(settings) {}

int CStoreServiceComponent::Open() {
  if (!packages_.Open(settings_, 1)) return 0;
  if (!updates_.Open(packages_, 1)) {
    packages_.Close();
    return 0;
  }
  return 1;
}

void CStoreServiceComponent::Close() {
  updates_.Close();
  packages_.Close();
}

CStoreServiceComponent& ServiceStore() {
  // Never destroyed: the stop path may run while static objects go away.
  static CStoreServiceComponent* store = new CStoreServiceComponent(ServiceAccountSettings());
  return *store;
}

CPackageDatabase& ServicePackageDatabase() { return ServiceStore().Packages(); }
CUpdateDatabase& ServiceUpdateDatabase() { return ServiceStore().Updates(); }

void RegisterStoreServiceComponents() { RegisterServiceComponent(&ServiceStore()); }

}  // namespace corvane
