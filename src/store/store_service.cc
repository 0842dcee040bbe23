/*
 * Opens the package database, then the update queue on it; if the queue fails the packages are
 * closed again, so neither stays open alone.
 */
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

}  // namespace corvane
