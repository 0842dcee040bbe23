// Publishing a café's game folder to the cloud ("update to VAZ"): the upload worker (task 104)
// takes the upload queue's front, builds a torrent of the folder, uploads it, and records and
// seeds the game under the cloud id the answer gives.
//
// One upload, in order:
//   status "Generating torrent..."
//   the game's drive released when it is not the program's own (its programs ended)
//   "steamapps" parked in "__QX_TORRENT__"       (the parking is a scope guard: "steamapps"
//   the operator's "PreUpdate.sh" run             goes back on every path out, and a worker
//   the folder measured, the size stored          that starts puts back what a stopped one
//   "QxPkg.torrent" made by the engine            left parked)
//   status "Updating game information to VAZ..."
//   multipart POST of SizeK, Sha1Hash, Submit, BtFile to /api/gamelist.php?type=upload-bt
//   the answer imported (the game now exists under its cloud id, with the stored favourite),
//   "update_to_idc_succeed" to the channel, the game marked current
//   seeding resumed (cloud id on success, the queued id on failure); the queue's front removed
//
// Answer of the cloud:
//   <Idc><result>Ok</result><Packages><Package ID="10500" …/></Packages></Idc>   success
//   <Idc><result>reason text</result></Idc>                                        failure
// "result" is optional and compared without regard to case.
//
// The upload queue and the upload status are the worker's own, under a lock of their own: the
// control and cloud commands append to the queue, only the worker removes from it.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "distribution/server_seams.h"

namespace corvane {

class CAccountSettings;
class CLumoraBtLibrary;
class CPackageDatabase;
class CSeeding;
class CServerState;
struct WorkerJob;

inline constexpr char kUploadUserAgent[] = "QxHttp(0.9/;p)";
inline constexpr char kSteamappsFolder[] = "steamapps";
inline constexpr int kTorrentPieceSize = 524288;
inline constexpr int kTorrentSmallestPieceSize = 262144;

// Status texts of an upload (progress, error), as the status query shows them.
inline constexpr char kUploadQueuedText[] = "Queued for update to VAZ.";
inline constexpr char kUploadGeneratingText[] = "Generating torrent...";
inline constexpr char kUploadUpdatingText[] = "Updating game information to VAZ...";
inline constexpr char kUploadFailedText[] = "Failed to update to VAZ.";

// What the cloud's answer to an upload says.
struct UploadAnswer {
  bool succeeded = false;
  int cloud_id = 0;
  std::string result_text;  // the "result" text when it is not "Ok" (the reason given)
};
UploadAnswer ParseUploadAnswer(const std::string& body);

// Moves "steamapps" (any case, a real folder) of a game folder into "__QX_TORRENT__" while it
// lives, and back when it ends or Restore is called. Nothing happens when the folder has none.
class CSteamappsParking {
 public:
  explicit CSteamappsParking(const std::filesystem::path& game_folder);
  ~CSteamappsParking() { Restore(); }
  CSteamappsParking(const CSteamappsParking&) = delete;
  CSteamappsParking& operator=(const CSteamappsParking&) = delete;

  bool parked() const { return parked_; }
  void Restore();

 private:
  std::filesystem::path folder_;
  std::string name_;  // the name "steamapps" had, to give it back in its own case
  bool parked_ = false;
};

// Puts a "steamapps" left in "__QX_TORRENT__" back into the game folder, unless the folder has
// one again. True when something was moved.
bool RestoreParkedSteamapps(const std::filesystem::path& game_folder);

struct UploadOutcome {
  int result = 0;
  int cloud_id = 0;
};

class CUploadWorker {
 public:
  // Everything passed must outlive the object; `engine` is loaded before the worker runs.
  CUploadWorker(CPackageDatabase& packages, CAccountSettings& settings, CServerState& state,
                const GameServerSeams& seams, CSeeding& seeding, const CLumoraBtLibrary& engine);
  CUploadWorker(const CUploadWorker&) = delete;
  CUploadWorker& operator=(const CUploadWorker&) = delete;

  // The body of task 104: puts back what a stopped upload left parked, then, once a game list
  // arrived, handles the upload queue's front every second until the job or the server ends.
  void Run(WorkerJob& job);
  // One whole upload of `package_id`, the queue's front (see the file comment). 1 on success.
  int ProcessUpload(int package_id);
  // The upload request and what follows a successful answer (import, favourite, channel
  // message, marked current).
  UploadOutcome UploadToCloud(int package_id);

  // Appends the game to the queue with the status "Queued for update to VAZ." and logs it.
  void QueueUpload(int package_id);
  bool IsQueuedForUpload(int package_id);
  std::vector<int> UploadQueue();
  void SetUploadStatus(int package_id, const std::string& progress, const std::string& error);
  // The end of the upload of the queue's front `package_id`: removed from the queue, its status
  // erased on success or set to the failure text.
  void FinishUpload(int package_id, bool succeeded);
  // "%s|%s" (progress, error); empty while the server is busy or the game has no status.
  std::string UploadStatusText(int package_id);
  // A copy of the status map.
  std::map<int, std::pair<std::string, std::string>> UploadStatus();
  // Empties the queue and the status (the server stops).
  void Clear();

 private:
  CPackageDatabase& packages_;
  CAccountSettings& settings_;
  CServerState& state_;
  const GameServerSeams& seams_;
  CSeeding& seeding_;
  const CLumoraBtLibrary& engine_;

  std::mutex mu_;
  std::vector<int> queue_;                                     // guarded by mu_
  std::map<int, std::pair<std::string, std::string>> status_;  // guarded by mu_
};

}  // namespace corvane
