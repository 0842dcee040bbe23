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
#pragma once

#include <filesystem>
#include <string>

namespace corvane {

class CServiceZizaViraze;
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

// The body of task 104: puts back what a stopped upload left parked, then, once a game list
// arrived, handles the upload queue's front every second until the job or the server ends.
void RunUploadWorker(CServiceZizaViraze& server, WorkerJob& job);

// One whole upload of `package_id`, the queue's front (see the file comment). 1 on success.
int ProcessUpload(CServiceZizaViraze& server, int package_id);

struct UploadOutcome {
  int result = 0;
  int cloud_id = 0;
};
// The upload request and what follows a successful answer (import, favourite, channel message,
// marked current).
UploadOutcome UploadToCloud(CServiceZizaViraze& server, int package_id);

}  // namespace corvane
