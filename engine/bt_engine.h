// One engine instance: a libtorrent session on the instance's ports, its torrents by handle,
// and the thread that turns libtorrent's alerts into progress reports, log lines and resume
// files. Created by LumoraBt_Open and owned through the instance block until LumoraBt_Close.
#ifndef CORVANE_ENGINE_BT_ENGINE_H_
#define CORVANE_ENGINE_BT_ENGINE_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <libtorrent/alert.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_status.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "lumora_bt.h"
#include "piece_check.h"

namespace corvane::engine {

struct DownloadRequest {
  std::string expected_hash;  // empty: no check
  std::string torrent_file;
  std::string previous_torrent;  // empty: none
  std::string save_folder;
  std::string game_name;  // empty: the save folder's name
  int package_id = 0;
  bool seed_only = false;
};

class CBtEngine {
 public:
  // Starts the session and its alert thread; nullptr when the session cannot be created.
  static std::unique_ptr<CBtEngine> Open(BtInstanceBlock* block, int port, int second_port,
                                         const BtSettings& settings,
                                         LumoraBtProgressCallback progress,
                                         LumoraBtLogCallback log);
  ~CBtEngine();
  CBtEngine(const CBtEngine&) = delete;
  CBtEngine& operator=(const CBtEngine&) = delete;

  void ChangeSettings(const BtSettings& settings);
  int Download(const DownloadRequest& request);
  bool Remove(int handle, int flag);
  bool Announce(int handle);
  bool GetStatus(int handle, BtTorrentStatus* status);
  bool GetPeer(int handle, int index, BtPeerRecord* peer);
  void GetTotals(float* download_rate, float* upload_rate, int* peers_connected, int* peers_known);
  int listen_port() const { return listen_port_; }

  // Writes a log line through the instance's callback; `detail` lines only with the detail flag.
  void Log(bool detail, const char* format, ...) __attribute__((format(printf, 3, 4)));

 private:
  struct Torrent {
    lt::torrent_handle handle;
    int id = -1;
    int package_id = 0;
    bool seed_only = false;
    std::string resume_file;
    std::string tracker_text;
    // Per tracker URL, the listen endpoints whose last announce there was answered. libtorrent
    // announces from every listen socket; one that cannot reach a tracker (the LAN address to
    // a tracker on 127.0.0.1) fails while another gets through, and that failure must not hide
    // the announce that worked.
    std::map<std::string, std::set<lt::tcp::endpoint>> answered;
    // A failed write (disk full, file too large): libtorrent only puts the torrent into upload
    // mode and leaves its error unset, so the text is kept here while that mode lasts.
    std::string disk_error;
    bool reports = true;  // false once the callback answered 0
    bool hash_error = false;
    std::string last_change_key;  // state last reported with event 1
    lt::torrent_status status;    // last status seen
    lt::sha1_hash info_hash;
    // Set while the engine checks the folder itself; `handle` is invalid until libtorrent gets
    // the torrent with the pieces found, and `status` is the engine's own checking status.
    std::shared_ptr<PieceCheck> check;
    // While checking: what libtorrent will get, for resume data written by a removal meanwhile.
    std::shared_ptr<const lt::add_torrent_params> check_params;
  };
  // A torrent waiting for, or in, the engine's own check of its folder.
  struct CheckJob {
    int id = -1;
    std::shared_ptr<const lt::torrent_info> info;
    std::string folder;
    lt::add_torrent_params params;  // everything but the pieces, which the check finds
    std::shared_ptr<PieceCheck> check;
  };
  // A torrent being dropped after its resume data was asked for. It stays in the session until
  // the alert thread has written the file (or learnt that there is no data).
  struct PendingRemoval {
    std::string resume_file;
    int package_id = 0;
    lt::sha1_hash info_hash;
    bool done = false;
  };
  struct Report {
    BtTorrentStatus status{};
    int id = -1;
    int package_id = 0;
    int event = 0;
  };

  CBtEngine(BtInstanceBlock* block, LumoraBtProgressCallback progress, LumoraBtLogCallback log);
  void Run();
  void HandleAlerts(std::vector<Report>* reports);
  void HandleAlert(lt::alert* a, std::vector<Report>* reports);
  void PeriodicReports(std::vector<Report>* reports);
  void DeliveryLoop();
  void UpdateStatus(Torrent& t, const lt::torrent_status& st);  // requires mu_
  // Fills a report from `t`'s last status; requires mu_.
  void FillStatus(const Torrent& t, BtTorrentStatus* out) const;
  void QueueChange(Torrent& t, std::vector<Report>* reports, int alert_state);
  Torrent* FindByHandle(const lt::torrent_handle& h);  // requires mu_
  // Writes the resume data of a pending removal and drops its torrent from the session.
  void FinishRemoval(const lt::torrent_handle& h, const lt::add_torrent_params* params);
  // Waits (bounded) until no removal of `info_hash` is pending: a torrent added again must find
  // its resume file written and the session without the old torrent.
  void WaitForRemovalOf(const lt::sha1_hash& info_hash);
  // At close: waits for every pending removal up to one deadline and logs those left.
  void WaitForPendingRemovals();
  void WriteResume(const lt::add_torrent_params& params, const std::string& file);
  void ApplySettings(const BtSettings& settings, bool first);
  void CheckLoop();
  void FinishCheck(CheckJob& job, std::optional<lt::typed_bitfield<lt::piece_index_t>> have);
  // Brings the engine's checking status of `t` up to date; requires mu_.
  static void RefreshCheckStatus(Torrent& t);
  std::vector<std::string> Trackers() const;

  BtInstanceBlock* const block_;
  const LumoraBtProgressCallback progress_;
  const LumoraBtLogCallback log_;
  std::unique_ptr<lt::session> session_;
  int listen_port_ = 0;
  std::thread thread_;           // pops alerts, writes resume files, removes torrents
  std::thread delivery_thread_;  // calls the progress callback
  std::mutex delivery_mu_;
  std::condition_variable delivery_cv_;
  std::deque<Report> delivery_;  // guarded by delivery_mu_
  std::atomic<bool> stopping_{false};
  // Checks run one torrent at a time, each on every core: many games added at once would
  // otherwise compete for the disk and thrash its read-ahead.
  std::thread check_thread_;
  std::mutex check_mu_;
  std::condition_variable check_cv_;
  std::deque<CheckJob> checks_;  // guarded by check_mu_

  mutable std::mutex mu_;
  std::condition_variable removed_;                   // signalled when a PendingRemoval is done
  std::map<int, std::unique_ptr<Torrent>> torrents_;  // guarded by mu_
  std::unordered_map<lt::torrent_handle, int> by_handle_;                   // guarded by mu_
  std::map<lt::torrent_handle, std::shared_ptr<PendingRemoval>> removing_;  // guarded by mu_
  std::vector<lt::tcp::endpoint> direct_peers_;                             // guarded by mu_
  int next_id_ = 0;                                                         // guarded by mu_
  std::thread::id run_thread_;  // written before Run proceeds (start_ latch); read-only afterwards
  std::mutex start_mu_;
  std::condition_variable start_cv_;
  bool started_ = false;  // guarded by start_mu_
};

}  // namespace corvane::engine

#endif  // CORVANE_ENGINE_BT_ENGINE_H_
