// Placeholder until the update worker lands.
#include "distribution/game_server.h"

namespace corvane {

void CServiceZizaViraze::RunUpdateWorker(WorkerJob&) {}
int CServiceZizaViraze::UpdateGame(int, int) { return 0; }
int CServiceZizaViraze::OnTorrentProgress(const BtTorrentStatus&, int, int) { return 0; }
std::string CServiceZizaViraze::ProgressText(const BtTorrentStatus&, int) { return {}; }
std::string CServiceZizaViraze::EtaText(int64_t, int64_t, int32_t) { return {}; }

}  // namespace corvane
