// The manager's main window: menu, tool bar, the two status panes, the notification icon, the
// live log of the service, and the commands that reach the service through the control client.
//
// Threads: every member is used on the GUI thread only. The control client delivers events on
// its own thread (OnControlEvent, ShowMessageBoxDelay); they are handed to the GUI thread with
// queued calls and the call returns at once, so the service's event connection never waits for
// the window. Log lines are batched by the log view. Requests to the service are made on the GUI
// thread and last at most the client's time-out.
//
// Closing the window (close box, minimise) hides it in the notification area; Exit, a newer
// manager (SC_CLOSE on the event connection) and message 2023 end the manager.
#pragma once

#include <QMainWindow>
#include <QString>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "host/service_control_client.h"

class QAction;
class QLabel;
class QMenu;
class QSystemTrayIcon;
class QTimer;
class QToolBar;

namespace corvane {

class CAccountSettings;
class CDlgLocalGameScan;
class CLogView;
class CPackageDatabase;

// Command ids of menu 128 and the tool bar.
enum ManagerCommand : int {
  kIdInstallFolder = 32888,
  kIdManage = 32969,
  kIdRefresh = 153,
  kIdStartService = 132,
  kIdStopService = 5008,
  kIdExit = 130,
  kIdViewLog = 32962,
  kIdViewFatalLog = 32963,
  kIdOptions = 135,
  kIdSearch = 163,
  kIdHelp = 32908,
  kIdFacebook = 32889,
  kIdBugReports = 32890,
  kIdCheckUpdates = 6002,
  kIdAbout = 16,
};

inline constexpr int kIdStatusPaneMain = 138;
inline constexpr int kIdStatusPaneSide = 105;
inline constexpr char kSectionListWidth[] = "ListWidth";
inline constexpr char kKeyMainWindow[] = "MainWindow";
inline constexpr char kDefaultMainWindowSize[] = "1050,550";
inline constexpr char kProductWord[] = "Corvane";
inline constexpr char kNoVersionText[] = "None VerSion Supprot";

// Built-in addresses (settings of [Links] in the program's own INI override them).
inline constexpr char kDefaultHomePage[] = "https://www.corvane.example/";
inline constexpr char kDefaultSocialPage[] = "https://social.corvane.example/corvane";
inline constexpr char kDefaultBugReportPage[] = "https://www.corvane.example/submit.php";

// What the window uses; all references must outlive the window.
struct ManagerParts {
  CServiceControlClient& client;
  CAccountSettings& settings;            // the manager's account record
  CPackageDatabase* packages = nullptr;  // the manager's catalogue connection (may be null)
  // Self-update check (mode 0 interactive, 2 silent) with the product name. Empty: none.
  std::function<void(int mode, const std::string& product)> self_update;
  // Ends the manager's event loop (Exit, SC_CLOSE, 2023). Empty: the window only closes.
  std::function<void()> on_exit;
};

class CCorvaneServerDlg : public QMainWindow, public IControlEventWindow {
 public:
  explicit CCorvaneServerDlg(ManagerParts parts, QWidget* parent = nullptr);
  ~CCorvaneServerDlg() override;

  // Start-up after construction: control client, update checks, timer 1, size restore.
  void StartUp();

  // IControlEventWindow, from the control client's thread.
  long OnControlEvent(uint32_t target, uint32_t message, uint32_t wparam, uint32_t lparam,
                      const std::string* text) override;
  void ShowMessageBoxDelay(const std::string& caption, const std::string& text) override;

  // A message from another instance (manager IPC), any thread: 2023, WM_CREATE(0, -1), and the
  // update child's question for the last item of the menu bar and its request to append the
  // update item (platform/manager_ipc.h). Never waits for the GUI thread.
  int64_t OnInstanceMessage(uint32_t message, uint64_t wparam, int64_t lparam);

  // Runs a menu or tool bar command.
  void RunCommand(int command);
  // Timer 1's work: buttons from command 17, status pane and caption, the tray icon.
  void OnTimer1();
  // Translates the window again in the current language.
  void Retranslate();
  // Appends one log text (GUI thread).
  void AppendLog(const QString& text);
  // Ends the manager: tray icon removed, window closed, on_exit called.
  void ExitManager();

  bool Exited() const { return exited_; }
  uint32_t RunningStamp() const { return running_stamp_; }
  CLogView* log_view() const { return log_; }
  QToolBar* tool_bar() const { return tools_; }
  QSystemTrayIcon* tray() const { return tray_; }
  // The top-level "New version available!" item once an update child announced one (else null).
  QAction* UpdateMenuItem() const { return update_item_; }
  // The tool bar button of a command (null when none).
  QAction* ToolButton(int command) const;
  QLabel* StatusPane(int id) const;
  // Updates the menu's Start/Stop items from command 17 (as a popup does when it opens).
  void UpdateMenuState();
  // Window size text "w,h" saved and read in the program's own INI.
  void SaveWindowSize();
  void RestoreWindowSize(const char* default_size);

 protected:
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;

 private:
  void BuildMenu();
  void BuildToolBar();
  void BuildStatusBar();
  void BuildTray();
  void SetToolBarLabels();
  void OpenOptions();
  void OpenSearch();
  void OpenUrl(const QString& url);
  void FirstPaint();
  void AddUpdateMenuItem();
  void StopService();
  QString BaseCaption() const;

  ManagerParts parts_;
  CLogView* log_;
  QToolBar* tools_ = nullptr;
  QMenu* file_menu_ = nullptr;
  QSystemTrayIcon* tray_ = nullptr;
  QTimer* timer1_ = nullptr;
  std::map<int, QAction*> tool_buttons_;
  std::map<int, QAction*> menu_items_;
  CDlgLocalGameScan* scan_dialog_ = nullptr;
  QAction* update_item_ = nullptr;
  // Set on the IPC thread when an update child asks for the update item, before the GUI thread
  // adds it, so that a second child's question already finds it last in the menu bar.
  std::atomic<bool> update_item_announced_{false};
  bool exited_ = false;
  bool first_paint_done_ = false;
  uint32_t running_stamp_ = 0;
  std::string language_;  // the code the window was last translated for
};

}  // namespace corvane
