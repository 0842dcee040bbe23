// The "Search" dialog: the local game scan (local_game_scan.h) with its list and buttons.
//
// The scan runs on a thread of its own and never touches a widget: rows and the status text
// are handed to the GUI thread through queued calls, the status coalesced so a tree of many
// folders does not flood the event queue. While a scan runs, the Close button, Esc and the
// window's close box do nothing (the operator stops the scan first); only the manager's end
// (EndNow) and the destructor stop a running scan and wait for its thread.
#pragma once

#include <QString>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gui/dlg_basic.h"
#include "gui/local_game_scan.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace corvane {

class CAccountSettings;
class CServiceControlClient;

class CDlgLocalGameScan : public CDlgBasic {
 public:
  static constexpr int kIdDialog = 110;
  static constexpr int kIdPath = 1032;
  static constexpr int kIdBrowse = 1013;
  static constexpr int kIdStart = 1033;
  static constexpr int kIdStop = 1034;
  static constexpr int kIdClose = 1035;
  static constexpr int kIdStatus = 1037;
  static constexpr int kIdList = 1038;
  static constexpr int kIdSelectAll = 11039;
  static constexpr int kIdAddGames = 1036;

  // All three must outlive the dialog.
  CDlgLocalGameScan(CPackageDatabase& packages, CServiceControlClient& client,
                    CAccountSettings& settings, QWidget* parent = nullptr);
  ~CDlgLocalGameScan() override;

  // Starts a scan of the path field (the Start button). False when the folder does not exist.
  bool StartScan();
  void StopScan();
  bool Scanning() const { return running_.load(); }
  // Adopts the ticked rows (the Add Games button); returns how many were added.
  int AddGames();

  // Replaces HttpPostJson for the cloud requests of AddGames (tests).
  void SetPostJson(CLocalGameAdder::PostJson post) { post_ = std::move(post); }

  QTreeWidget* list() const { return list_; }

  // Esc and the close box: closes with Cancel unless a scan runs.
  void reject() override;
  // The manager ends: stops a running scan, waits for it, and closes with Cancel.
  void EndNow();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void AddRow(const ScanRow& row);
  void ScanEnded();
  void JoinScan();

  CPackageDatabase& packages_;
  CServiceControlClient& client_;
  CAccountSettings& settings_;
  CLocalGameAdder::PostJson post_;

  QLineEdit* path_;
  QPushButton* start_;
  QPushButton* stop_;
  QLabel* status_;
  QTreeWidget* list_;
  QCheckBox* select_all_;
  std::vector<ScanRow> rows_;  // GUI thread; index = the item's data
  int generation_ = 0;         // GUI thread; queued results of an older scan are dropped

  std::atomic<bool> running_{false};
  std::thread scan_thread_;
  std::mutex status_mu_;
  std::string pending_status_;  // guarded by status_mu_
  bool status_posted_ = false;  // guarded by status_mu_
};

}  // namespace corvane
