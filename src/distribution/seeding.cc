// Placeholder until seeding lands.
#include "distribution/game_server.h"

namespace corvane {

int CServiceZizaViraze::ResumeSeeding(int) { return 0; }
int CServiceZizaViraze::StopSeeding(int) { return 0; }
int CServiceZizaViraze::RemoveTorrents(const std::vector<int>&, int) { return 0; }
int CServiceZizaViraze::PurgeTorrents(const std::vector<int>&) { return 0; }
int CServiceZizaViraze::AnnounceTorrents(const std::vector<int>&) { return 0; }
int CServiceZizaViraze::ReleaseDrive(char) { return 0; }
std::string CServiceZizaViraze::UploadStatusText(int) { return {}; }
std::string CServiceZizaViraze::SeedingStatusText(int) { return {}; }
int CServiceZizaViraze::InstanceCount() { return 0; }
int CServiceZizaViraze::PeerCount(int, int) { return 0; }
std::string CServiceZizaViraze::PeerLine(int, int, int) { return {}; }
std::string CServiceZizaViraze::EngineTotalsText() { return {}; }
bool CServiceZizaViraze::IsSeedingStopped(int) { return false; }
int CServiceZizaViraze::ApplySeedingLimit(int, const TorrentEntry&) { return 1; }
CEngineInstance* CServiceZizaViraze::InstanceAt(int) { return nullptr; }

}  // namespace corvane
