/*
 * Main window of the service manager: a log view in the middle, plus menus, a tool bar, a status
 * bar and a tray icon that drive the background service through requests on parts_.client. StartUp
 * starts that client with this window as its event target and starts a one-second timer that polls
 * whether the service runs, sets the buttons, shows the catalogue summary in the status bar and
 * caption, and follows language changes. Events from the client and from other instances are
 * queued onto the window's thread with invokeMethod, except log lines, which go straight to the
 * log view. Closing or minimizing only hides to the tray; ExitManager alone really closes the
 * window and calls on_exit.
 */
#include "gui/corvane_server_dlg.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDate>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMetaObject>
#include <QStatusBar>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <cstdio>

#include "cloud/cloud_address.h"
#include "cloud/cloud_identity.h"
#include "gui/dlg_basic.h"
#include "gui/dlg_cloud_option.h"
#include "gui/dlg_local_game_scan.h"
#include "gui/host_preparation.h"
#include "gui/log_view.h"
#include "gui/manager_icon.h"
#include "gui/window_translation.h"
#include "host/control_commands.h"
#include "host/control_wire.h"
#include "host/language.h"
#include "host/log.h"
#include "host/settings.h"
#include "host/string_table.h"
#include "host/text_utils.h"
#include "platform/ini_file.h"
#include "platform/manager_ipc.h"
#include "platform/program_folder.h"
#include "store/package_database.h"

namespace corvane {
namespace {

constexpr int kTimer1Ms = 1000;
// Retranslate cuts the tray tooltip to this many characters.
constexpr int kTrayTipMax = 127;
// Capacity passed with the transfer summary request in OnTimer1.
constexpr uint32_t kSummaryCapacity = 1024;
constexpr char kSectionLinks[] = "Links";

// One menu entry; entries sharing a popup title land in the same popup, whatever their position in
// the table.
struct MenuItem {
  const char* popup;
  int command;
  const char* text;
  bool separator_after;
};

// Items keep table order inside each popup, and popups appear on the bar in the order their titles
// first occur.
constexpr MenuItem kMenu[] = {
    {"&File", kIdInstallFolder, "Installation Folder", true},
    {"&File", kIdManage, "Manage", false},
    {"&File", kIdRefresh, "Refresh", true},
    {"&File", kIdStartService, "Start Service", false},
    {"&File", kIdStopService, "Stop Service", true},
    {"&File", kIdExit, "Exit", false},
    {"&View", kIdViewLog, "View Log", false},
    {"&View", kIdViewFatalLog, "View Fatal Log", false},
    {"&Tools", kIdOptions, "Options", false},
    {"&Tools", kIdSearch, "Search", false},
    {"&Help", kIdHelp, "Help", false},
    {"&Help", kIdFacebook, "Facebook", false},
    {"&Help", kIdBugReports, "Bug-Reports", false},
    {"&Help", kIdCheckUpdates, "Check for Updates", false},
    {"&Help", kIdAbout, "About Corvane", false},
};

// Tool bar order; 0 is a separator.
constexpr int kToolBar[] = {kIdManage,  kIdRefresh, 0, kIdStartService, kIdStopService, 0,
                            kIdOptions, kIdSearch,  0, kIdHelp,         kIdExit};

// Standard style icons for the tool bar; any other command, which in kToolBar is only kIdExit,
// gets the close icon.
QStyle::StandardPixmap IconOf(int command) {
  switch (command) {
    case kIdManage:
      return QStyle::SP_ComputerIcon;
    case kIdRefresh:
      return QStyle::SP_BrowserReload;
    case kIdStartService:
      return QStyle::SP_MediaPlay;
    case kIdStopService:
      return QStyle::SP_MediaStop;
    case kIdOptions:
      return QStyle::SP_FileDialogDetailedView;
    case kIdSearch:
      return QStyle::SP_FileDialogContentsView;
    case kIdHelp:
      return QStyle::SP_DialogHelpButton;
    default:
      return QStyle::SP_DialogCloseButton;
  }
}

// Reads a link from the Links section of the program's own ini file, with fallback when the key is
// absent.
QString Link(const char* key, const char* fallback) {
  return QString::fromStdString(
      GetPrivateProfileString(kSectionLinks, key, fallback, OwnIniPath()));
}

// Year-month-day form, the same form as in the daily log file names opened by the View Log
// commands.
QString Today() { return QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd")); }

}  // namespace

CCorvaneServerDlg::CCorvaneServerDlg(ManagerParts parts, QWidget* parent)
    : QMainWindow(parent), parts_(std::move(parts)), log_(new CLogView(this)) {
  setObjectName(QString::fromStdString(ApplicationName()));
  SetWindowCaption(this, QStringLiteral("Corvane Server"));
  setMinimumSize(600, 300);
  setWindowIcon(ManagerIcon());
  setCentralWidget(log_);
  // The menu is built before the tray because BuildTray uses file_menu_ as its context menu;
  // Retranslate comes last since it needs the tool bar actions and the tray.
  BuildMenu();
  BuildToolBar();
  BuildStatusBar();
  BuildTray();
  timer1_ = new QTimer(this);
  timer1_->setInterval(kTimer1Ms);
  QObject::connect(timer1_, &QTimer::timeout, this, [this] { OnTimer1(); });
  auto* help = new QAction(this);
  help->setShortcut(QKeySequence::HelpContents);
  // Translate gives the key itself back when it has no translation; that case and an empty text
  // fall back to the HomePage link.
  QObject::connect(help, &QAction::triggered, this, [this] {
    const std::string home = Translate("HomePageURL");
    OpenUrl(home != "HomePageURL" && !home.empty() ? QString::fromStdString(home)
                                                   : Link("HomePage", kDefaultHomePage));
  });
  addAction(help);
  Retranslate();
}

CCorvaneServerDlg::~CCorvaneServerDlg() {
  // The client's event task calls this window; it must be done before the window goes.
  parts_.client.Stop();
  timer1_->stop();
  if (tray_ != nullptr) tray_->hide();
}

void CCorvaneServerDlg::BuildMenu() {
  std::map<std::string, QMenu*> popups;
  for (const MenuItem& item : kMenu) {
    // A reference into the map, so the popup created below is found again for later items of the
    // same title.
    QMenu*& popup = popups[item.popup];
    if (popup == nullptr) {
      popup = menuBar()->addMenu(QString::fromUtf8(item.popup));
      popup->setProperty("corvane.en", QString::fromUtf8(item.popup));
      // Start and Stop enablement is refreshed whenever any popup opens.
      QObject::connect(popup, &QMenu::aboutToShow, this, [this] { UpdateMenuState(); });
    }
    QAction* action = popup->addAction(QString());
    SetActionText(action, item.command, QString::fromUtf8(item.text));
    const int command = item.command;
    QObject::connect(action, &QAction::triggered, this, [this, command] { RunCommand(command); });
    menu_items_[command] = action;
    if (item.separator_after) popup->addSeparator();
  }
  // The File popup also serves as the tray's context menu.
  file_menu_ = popups["&File"];
}

void CCorvaneServerDlg::BuildToolBar() {
  tools_ = addToolBar(QStringLiteral("32776"));
  tools_->setObjectName(QStringLiteral("32776"));
  tools_->setMovable(false);
  tools_->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
  tools_->setIconSize(QSize(32, 32));
  for (int command : kToolBar) {
    if (command == 0) {
      tools_->addSeparator();
      continue;
    }
    // The text stays empty here; SetToolBarLabels fills it from the translated list.
    QAction* action = tools_->addAction(style()->standardIcon(IconOf(command)), QString());
    action->setData(command);
    action->setProperty("corvane.toolbar", true);
    QObject::connect(action, &QAction::triggered, this, [this, command] { RunCommand(command); });
    tool_buttons_[command] = action;
    if (QWidget* w = tools_->widgetForAction(action)) w->setMinimumSize(80, 55);
  }
}

void CCorvaneServerDlg::SetToolBarLabels() {
  // The labels are one list with blank entries for the separators, in tool bar order.
  const std::vector<std::string> labels =
      SplitResourceList(LoadTranslatedString(kIdsToolbarLabels));
  // i counts every kToolBar entry, separators included, so label index and tool bar position
  // match; kIdStartService is entry 3 and takes labels[3]. A list shorter than the tool bar leaves
  // the remaining buttons with their old text.
  size_t i = 0;
  for (int command : kToolBar) {
    const size_t index = i++;
    if (command == 0 || index >= labels.size()) continue;
    QAction* action = tool_buttons_[command];
    action->setText(QString::fromStdString(labels[index]));
    action->setToolTip(QString::fromStdString(labels[index]));
  }
}

void CCorvaneServerDlg::BuildStatusBar() {
  auto* main_pane = new QLabel(this);
  SetControlText(main_pane, kIdStatusPaneMain, QStringLiteral("Ready"));
  auto* side_pane = new QLabel(QStringLiteral("-"), this);
  // StatusPane finds the panes by this object name, the id written as a number.
  side_pane->setObjectName(QString::number(kIdStatusPaneSide));
  side_pane->setMinimumWidth(350);
  main_pane->setMinimumWidth(1);
  statusBar()->setObjectName(QStringLiteral("1007"));
  statusBar()->addWidget(main_pane, 1);
  statusBar()->addPermanentWidget(side_pane);
}

void CCorvaneServerDlg::BuildTray() {
  tray_ = new QSystemTrayIcon(this);
  tray_->setIcon(ManagerIcon());
  tray_->setContextMenu(file_menu_);
  QObject::connect(tray_, &QSystemTrayIcon::activated, this,
                   [this](QSystemTrayIcon::ActivationReason reason) {
                     if (reason != QSystemTrayIcon::Trigger) return;
                     showNormal();
                     raise();
                     activateWindow();
                     log_->ScrollToEnd();
                   });
}

// Looks up without inserting; RunCommand, StopService and OnTimer1 use it only with commands that
// are in kToolBar.
QAction* CCorvaneServerDlg::ToolButton(int command) const {
  auto it = tool_buttons_.find(command);
  return it == tool_buttons_.end() ? nullptr : it->second;
}

// Null when no child label carries the id as its object name.
QLabel* CCorvaneServerDlg::StatusPane(int id) const {
  return findChild<QLabel*>(QString::number(id));
}

void CCorvaneServerDlg::Retranslate() {
  // OnTimer1 compares language_ with CurrentLanguage every second; storing it here keeps it from
  // retranslating on each tick.
  language_ = CurrentLanguage();
  TranslateWindow(this);
  SetToolBarLabels();
  const QString name = Tr(QString::fromStdString(ApplicationName()));
  tray_->setToolTip(name.left(kTrayTipMax));
  // The caption is the start-up caption, in the new language.
  setWindowTitle(BaseCaption());
}

QString CCorvaneServerDlg::BaseCaption() const {
  // kNoVersionText is shown when the build version macro is empty.
  const QString date = QString::fromLatin1(BuildDate().c_str());
  const QString version = QString::fromLatin1(CORVANE_PROGRAM_VERSION);
  return Tr("Corvane Server") +
         QStringLiteral(" v%1 (Build %2)")
             .arg(version.isEmpty() ? QString::fromLatin1(kNoVersionText) : version, date);
}

void CCorvaneServerDlg::StartUp() {
  // The first call always passes the translated program name; the second runs only while the auto
  // check setting is not 0 (default 1) and passes the product word.
  if (parts_.self_update) parts_.self_update(2, Translate(ApplicationName()));
  if (GetPrivateProfileInt(kSectionConfig, kKeyAutoCheckUpdate, 1, OwnIniPath()) != 0 &&
      parts_.self_update) {
    parts_.self_update(2, kProductWord);
  }
  // From here on the client may call OnControlEvent; the destructor stops it again.
  parts_.client.Start(this);
  setWindowTitle(BaseCaption());
  timer1_->start();
  RestoreWindowSize(kDefaultMainWindowSize);
  // Marks the shared ini as initialized on the first start; later starts leave it unchanged.
  if (GetPrivateProfileInt(kSectionConfig, "Initialized", 0, ZizaVirazeIniPath()) == 0) {
    WritePrivateProfileString(kSectionConfig, "Initialized", "1", ZizaVirazeIniPath());
  }
}

long CCorvaneServerDlg::OnControlEvent(uint32_t target, uint32_t message, uint32_t wparam,
                                       uint32_t lparam, const std::string* text) {
  (void)target;
  // Copied here, so the queued lambda holds its own text and does not depend on the caller's
  // string.
  const QString qtext = text != nullptr ? QString::fromStdString(*text) : QString();
  if (message == kMsgLogLine) {
    log_->Post(qtext);
    return 0;
  }
  // Other messages run on the window's thread after this returns, so the return value is always 0
  // and carries no result.
  QMetaObject::invokeMethod(
      this,
      [this, message, wparam, lparam, qtext, has_text = text != nullptr] {
        switch (message) {
          case kMsgRunInSession:
            if (has_text) RunSessionCommand(qtext.toStdString());
            break;
          case kMsgRunElevated:
            if (has_text) RunElevatedCommandLine(qtext.toStdString());
            break;
          case kMsgRunningStamp:
            // Only stored; nothing in this window reads running_stamp_ again.
            running_stamp_ = lparam;
            break;
          case kMsgSysCommand:
            if (wparam == kScClose) ExitManager();
            break;
          default:
            break;
        }
      },
      Qt::QueuedConnection);
  return 0;
}

void CCorvaneServerDlg::ShowMessageBoxDelay(const std::string& caption, const std::string& text) {
  const QString c = Tr(QString::fromStdString(caption));
  const QString t = Tr(QString::fromStdString(text));
  QMetaObject::invokeMethod(
      this,
      [this, c, t] {
        auto* box = new CMessageBoxDelay(isVisible() ? this : nullptr, t, c, 10);
        box->show();
      },
      Qt::QueuedConnection);
}

int64_t CCorvaneServerDlg::OnInstanceMessage(uint32_t message, uint64_t wparam, int64_t lparam) {
  if (message == kMsgManagerQuit) {
    QMetaObject::invokeMethod(
        this, [this] { ExitManager(); }, Qt::QueuedConnection);
    return 0;
  }
  if (message == kMsgWmCreate && lparam == -1) {
    // "-autoupdatetoidc" from another instance: the service reports every local game.
    QMetaObject::invokeMethod(
        this, [this] { parts_.client.Request(kCmdReportAllLocalData); }, Qt::QueuedConnection);
    return 0;
  }
  // The menu bar ends with the Help popup until the update item is appended after it.
  if (message == kMsgLastMenuItemId) {
    // Once an append was accepted the update item's id is reported, even before AddUpdateMenuItem
    // has run on the window's thread.
    return update_item_announced_.load() ? static_cast<int64_t>(kMenuIdCheckForUpdates)
                                         : kMenuIdPopup;
  }
  if (message == kMsgAppendUpdateMenuItem) {
    if (wparam != kMenuIdCheckForUpdates) return 0;
    // exchange lets only the first accepted request queue AddUpdateMenuItem; later ones still get
    // 1.
    if (!update_item_announced_.exchange(true)) {
      QMetaObject::invokeMethod(
          this, [this] { AddUpdateMenuItem(); }, Qt::QueuedConnection);
    }
    return 1;
  }
  return 0;
}

void CCorvaneServerDlg::AddUpdateMenuItem() {
  // A second guard on the window's thread, so the item is never added twice.
  if (update_item_ != nullptr) return;
  update_item_ = menuBar()->addAction(QString());
  SetActionText(update_item_, kIdCheckUpdates, QString::fromUtf8(kUpdateMenuItemText));
  // After SetActionText has registered the English text, the translated text is set directly.
  update_item_->setText(Tr(kUpdateMenuItemText));
  QObject::connect(update_item_, &QAction::triggered, this,
                   [this] { RunCommand(kIdCheckUpdates); });
}

void CCorvaneServerDlg::AppendLog(const QString& text) { log_->AppendText(text); }

void CCorvaneServerDlg::RunCommand(int command) {
  CServiceControlClient& client = parts_.client;
  switch (command) {
    case kIdStartService:
      client.Request(kCmdStartServices);
      // The buttons are set ahead of the service's answer; OnTimer1 corrects them within a second.
      ToolButton(kIdStartService)->setEnabled(false);
      ToolButton(kIdStopService)->setEnabled(true);
      ToolButton(kIdRefresh)->setEnabled(true);
      break;
    case kIdStopService:
      StopService();
      break;
    case kIdRefresh:
      client.Request(kCmdRefresh);
      break;
    case kIdOptions:
      OpenOptions();
      break;
    case kIdSearch:
      OpenSearch();
      break;
    case kIdManage: {
      // The center server code chooses the cloud host, and the licence user name goes URL-encoded
      // into the login query.
      const std::string code = GetPrivateProfileString(kSectionConfig, kKeyCenterServer,
                                                       kDefaultCenterServer, ZizaVirazeIniPath());
      const std::string url =
          CloudUrl(code, "/login.php?license_name=" + UrlEncode(parts_.settings.Get().user_name));
      OpenUrl(QString::fromStdString(url));
      break;
    }
    case kIdInstallFolder:
      DesktopShell().OpenPath(QString::fromStdString(ProgramFolder().string()));
      break;
    case kIdViewLog:
      DesktopShell().OpenPath(QString::fromStdString((ProgramFolder() / "Log").string()) +
                              QStringLiteral("/Log-%1.txt").arg(Today()));
      break;
    case kIdViewFatalLog: {
      const QString fatal = QString::fromStdString((ProgramFolder() / "Log").string()) +
                            QStringLiteral("/Fatal-%1.txt").arg(Today());
      // When no fatal log exists for today, a message box says there are no errors.
      if (QFileInfo::exists(fatal)) {
        DesktopShell().OpenPath(fatal);
      } else {
        ManagerMessageBox(this, QStringLiteral("No errors"), kMbIconInformation);
      }
      break;
    }
    case kIdHelp:
      OpenUrl(Link("HelpUrl", kDefaultHomePage));
      break;
    case kIdFacebook:
      OpenUrl(Link("FacebookUrl", kDefaultSocialPage));
      break;
    case kIdBugReports:
      // The version parameter is 3.0 followed by the build date.
      OpenUrl(Link("BugReportsUrl", kDefaultBugReportPage) +
              QStringLiteral("?product=%1&version=3.0.%2")
                  .arg(QString::fromLatin1(kProductWord), QString::fromStdString(BuildDate())));
      break;
    case kIdCheckUpdates:
      if (parts_.self_update) parts_.self_update(0, kProductWord);
      break;
    case kIdAbout:
      ManagerMessageBox(
          this, Tr("Corvane Server") + QLatin1Char('\n') + QString::fromStdString(BuildText()),
          kMbIconInformation, QStringLiteral("About Corvane"));
      break;
    case kIdExit:
      ExitManager();
      break;
    default:
      break;
  }
}

void CCorvaneServerDlg::StopService() {
  const int answer =
      ManagerMessageBox(this, QString::fromStdString(LoadResourceString(kIdsAskStopService)),
                        kMbYesNo | kMbIconQuestion | kMbDefButton2);
  if (answer == kIdYes) {
    parts_.client.Request(kCmdStopServices);
    ToolButton(kIdStartService)->setEnabled(true);
    ToolButton(kIdStopService)->setEnabled(false);
  }
  ToolButton(kIdRefresh)->setEnabled(false);
}

void CCorvaneServerDlg::OpenOptions() {
  // Without a parent while the window is hidden in the tray.
  CDlgCloudOption dialog(parts_.settings, isVisible() ? this : nullptr);
  if (dialog.exec() == QDialog::Accepted) {
    // Only an accepted dialog makes the service reload its settings and refresh.
    parts_.client.Request(kCmdReloadSettings);
    parts_.client.Request(kCmdRefresh);
  }
}

void CCorvaneServerDlg::OpenSearch() {
  if (parts_.packages == nullptr) return;
  // scan_dialog_ stays set while exec runs so ExitManager can end it; it is deleted and cleared
  // afterwards.
  delete scan_dialog_;
  scan_dialog_ = new CDlgLocalGameScan(*parts_.packages, parts_.client, parts_.settings, this);
  scan_dialog_->exec();
  delete scan_dialog_;
  scan_dialog_ = nullptr;
}

void CCorvaneServerDlg::OpenUrl(const QString& url) { DesktopShell().OpenUrl(QUrl(url)); }

void CCorvaneServerDlg::OnTimer1() {
  // Any answer other than 1 counts as not running.
  const long running = parts_.client.Request(kCmdServerRunning);
  ToolButton(kIdStartService)->setEnabled(running != 1);
  ToolButton(kIdStopService)->setEnabled(running == 1);
  ToolButton(kIdRefresh)->setEnabled(running == 1);

  if (parts_.packages != nullptr && parts_.packages->IsOpen()) {
    std::string speed;
    // speed receives the service's transfer summary, which CatalogueSummary merges into the status
    // text.
    parts_.client.RequestText(kKindTextOut, kCmdTransferSummary, kSummaryCapacity, "", &speed);
    const QString summary = QString::fromStdString(parts_.packages->CatalogueSummary("", speed));
    if (QLabel* pane = StatusPane(kIdStatusPaneMain)) pane->setText(summary);
    QString caption = windowTitle();
    // The caption is rebuilt on each tick: anything before the product word, the previous summary,
    // is dropped, then the summary from "D:" on is put in front. A product word at position 0 or
    // absent leaves the caption whole.
    const qsizetype word = caption.indexOf(QLatin1String(kProductWord));
    if (word > 0) caption = caption.mid(word);
    const qsizetype d = summary.indexOf(QStringLiteral("D:"));
    if (d >= 0) setWindowTitle(summary.mid(d) + QLatin1Char(' ') + caption);
  }
  // Checked on every tick, so the icon appears once a tray becomes available.
  if (tray_ != nullptr && QSystemTrayIcon::isSystemTrayAvailable() && !tray_->isVisible()) {
    tray_->show();
  }
  // The operator changes the language by editing Language.ini; follow it.
  if (CurrentLanguage() != language_) Retranslate();
}

void CCorvaneServerDlg::UpdateMenuState() {
  const long running = parts_.client.Request(kCmdServerRunning);
  menu_items_[kIdStartService]->setEnabled(running == 0);
  menu_items_[kIdStopService]->setEnabled(running == 1);
}

void CCorvaneServerDlg::SaveWindowSize() {
  WritePrivateProfileString(kSectionListWidth, kKeyMainWindow,
                            std::to_string(width()) + "," + std::to_string(height()), OwnIniPath());
}

void CCorvaneServerDlg::RestoreWindowSize(const char* default_size) {
  const std::string text =
      GetPrivateProfileString(kSectionListWidth, kKeyMainWindow, default_size, OwnIniPath());
  int w = 0, h = 0;
  // A stored size that does not parse, or lies outside 600 by 300 to 16384 on either side, falls
  // back to default_size; "500,400" fails on the width. The lower bounds match setMinimumSize.
  if (std::sscanf(text.c_str(), "%d,%d", &w, &h) != 2 || w < 600 || h < 300 || w > 16384 ||
      h > 16384) {
    std::sscanf(default_size, "%d,%d", &w, &h);
  }
  resize(w, h);
}

void CCorvaneServerDlg::ExitManager() {
  // exited_ turns a second call into a no-op and tells closeEvent to accept the close issued
  // below.
  if (exited_) return;
  exited_ = true;
  timer1_->stop();
  if (tray_ != nullptr) tray_->hide();
  // Ends a running scan dialog so its exec returns before the window closes.
  if (scan_dialog_ != nullptr) scan_dialog_->EndNow();
  // Saved only while shown normally; hiding and minimizing have already saved the size.
  if (isVisible() && !isMinimized()) SaveWindowSize();
  close();
  if (parts_.on_exit) parts_.on_exit();
}

void CCorvaneServerDlg::closeEvent(QCloseEvent* event) {
  if (exited_) {
    event->accept();
    return;
  }
  // The close box keeps the manager in the notification area.
  SaveWindowSize();
  hide();
  event->ignore();
}

void CCorvaneServerDlg::changeEvent(QEvent* event) {
  if (event->type() == QEvent::WindowStateChange && isMinimized()) {
    SaveWindowSize();
    // The hide is deferred until the state change has been handled.
    QTimer::singleShot(0, this, [this] { hide(); });
  }
  QMainWindow::changeEvent(event);
}

void CCorvaneServerDlg::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  // FirstPaint runs once, after the first show has been handled.
  if (!first_paint_done_) {
    first_paint_done_ = true;
    QTimer::singleShot(0, this, [this] { FirstPaint(); });
  }
}

void CCorvaneServerDlg::FirstPaint() {
  if (exited_) return;
  const std::string user =
      GetPrivateProfileString(kSectionAuth, "Username", "", ZizaVirazeIniPath(), 260);
  // Without a user name in the auth section, the Options dialog opens so the operator can enter an
  // account.
  if (user.empty()) RunCommand(kIdOptions);
}

void CCorvaneServerDlg::keyPressEvent(QKeyEvent* event) {
  // Escape and Enter are swallowed and never reach the base window.
  if (event->key() == Qt::Key_Escape || event->key() == Qt::Key_Return ||
      event->key() == Qt::Key_Enter) {
    event->accept();
    return;
  }
  QMainWindow::keyPressEvent(event);
}

void CCorvaneServerDlg::mouseDoubleClickEvent(QMouseEvent* event) {
  // Double-clicking the window opens the program folder.
  DesktopShell().OpenPath(QString::fromStdString(ProgramFolder().string()));
  QMainWindow::mouseDoubleClickEvent(event);
}

}  // namespace corvane
