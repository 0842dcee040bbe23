// CCatalogueSync: the second half of the server cycle. It imports the cloud's game list, decides
// which games seed and which are queued for update, drops queue entries of games that left the
// catalogue, and deletes save data nobody touched for months. Runs on the poll task's thread.
#pragma once

#include <cstdint>
#include <string>

namespace corvane {

class CPackageDatabase;
class CSeeding;
class CServerState;
class CTorrentBook;
class CUpdateDatabase;
class CUploadWorker;

class CCatalogueSync {
 public:
  // Everything passed must outlive the object.
  CCatalogueSync(CTorrentBook& book, CPackageDatabase& packages, CUpdateDatabase& updates,
                 const CServerState& state, CSeeding& seeding, CUploadWorker& uploads);
  CCatalogueSync(const CCatalogueSync&) = delete;
  CCatalogueSync& operator=(const CCatalogueSync&) = delete;

  // The game list imported and acted on; always 1, so the next cycle follows after the regular
  // interval. Nothing is imported while games wait for upload.
  int SyncCatalogue(const std::string& game_list_xml, bool update_allowed);
  // Deletes save folders under <save drive>\CorvaneShare older than the range allows.
  void CleanSaveData(const std::string& save_drive, int range, int64_t now);

 private:
  CTorrentBook& book_;
  CPackageDatabase& packages_;
  CUpdateDatabase& updates_;
  const CServerState& state_;
  CSeeding& seeding_;
  CUploadWorker& uploads_;
};

}  // namespace corvane
