// Placeholder until the catalogue synchronisation lands.
#include "distribution/game_server.h"

namespace corvane {

int CServiceZizaViraze::SyncCatalogue(const std::string&, bool) { return 1; }
void CServiceZizaViraze::CleanSaveData(const std::string&, int, int64_t) {}

}  // namespace corvane
