// The manager window with the offscreen platform against a control server on loopback: the
// buttons and menu following command 17, the commands, the events of the service, the dialogs,
// the translation at run time, and screenshots of what the operator sees.
#include "gui/manager_window.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPixmap>
#include <QPushButton>
#include <QScrollBar>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QToolBar>
#include <QTreeWidget>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cloud/cloud_identity.h"
#include "gui/corvane_server_dlg.h"
#include "gui/dlg_cloud_option.h"
#include "gui/dlg_local_game_scan.h"
#include "gui/log_view.h"
#include "gui/manager_icon.h"
#include "gui/window_translation.h"
#include "gui_fixture.h"
#include "host/control_wire.h"
#include "host/settings.h"
#include "maintenance/self_update.h"
#include "platform/ini_file.h"
#include "platform/manager_ipc.h"
#include "platform/process.h"
#include "platform/program_folder.h"
#include "store/package_database.h"
#include "support/package_rows.h"
#include "support/temp_dir.h"

namespace corvane {
namespace {

using testing::App;
using testing::ControlServer;
using testing::JsonServer;
using testing::PackageRow;
using testing::ReadFile;
using testing::RecordingShell;
using testing::TempDir;
using testing::WaitGui;
using testing::WriteFile;
namespace fs = std::filesystem;

// Runs `action` on the next modal dialog once it is open (inside its exec loop).
void OnNextModal(const std::function<void(QWidget*)>& action) {
  // The timer has no parent and polls every 10 ms. A modal dialog's exec loop keeps processing
  // events, so the timer fires inside it. It stops and deletes itself at the first modal widget,
  // so the action runs once. Callers set it up before the command that opens the dialog.
  auto* timer = new QTimer;
  QObject::connect(timer, &QTimer::timeout, [timer, action] {
    if (QWidget* modal = QApplication::activeModalWidget()) {
      timer->stop();
      timer->deleteLater();
      action(modal);
    }
  });
  timer->start(10);
}

// A key pressed and released on `target`; what it leaves unhandled goes up to its window.
void PressKey(QWidget* target, int key) {
  // sendEvent delivers synchronously, so the key's effect is visible when PressKey returns.
  QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
  QApplication::sendEvent(target, &press);
  QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier);
  QApplication::sendEvent(target, &release);
}

// Screenshots go to a screenshots folder beside the binary folder, created on demand.
fs::path ScreenshotFolder() {
  const char* bin = std::getenv("CORVANE_BIN_DIR");
  // The build folder: beside bin/ under ctest, beside tests/ when run directly.
  fs::path folder =
      (bin != nullptr ? fs::path(bin)
                      : fs::path(QCoreApplication::applicationDirPath().toStdString()))
          .parent_path() /
      "screenshots";
  fs::create_directories(folder);
  return folder;
}

// A window driven against a fake control server on loopback. Message boxes, links and folders go
// to a recording shell, and drive E is mapped to dir_/games for the scan dialog.
class ManagerWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Creates the QApplication shared by all GUI tests if needed.
    App();
    SetProgramFolderForTesting(dir_.path());
    fs::create_directories(dir_ / "games");
    WritePrivateProfileString("DriveMap", "E", (dir_ / "games").string(), ZizaVirazeIniPath());
    ASSERT_EQ(packages_.Open(settings_, 0), 1);
    // The pool must run before the client that uses it is made.
    client_pool_.StartPool();
    client_ = std::make_unique<CServiceControlClient>(client_pool_);
    // The client knows only the fake server's port, so it cannot reach an installed service.
    client_->SetPorts({server_.Port()});
  }
  void TearDown() override {
    // Tears down in reverse: the window uses the client and packages, and the client uses the
    // pool.
    window_.reset();
    client_.reset();
    client_pool_.StopPool();
    packages_.Close();
  }
  CCorvaneServerDlg& Window() {
    // Created on first use, so a test can prepare files and settings before the window reads them.
    if (!window_) {
      window_ = std::make_unique<CCorvaneServerDlg>(
          ManagerParts{*client_, settings_, &packages_,
                       [this](int mode, const std::string& product) {
                         update_checks_.emplace_back(mode, product);
                       },
                       [this] { ++exits_; }});
    }
    return *window_;
  }
  // Returns only once the client has reached the fake server; tests that start later assume a live
  // connection.
  void StartWindow() {
    Window().StartUp();
    ASSERT_TRUE(WaitGui([&] { return client_->Connected(); }));
  }
  QWidget* Control(QWidget* w, int id) { return FindControl(w, id); }

  TempDir dir_;
  // Records the boxes, links and folders the window opens; answers feeds the replies to message
  // boxes in order.
  RecordingShell shell_;
  // lifecycle.running is the fake game server's state, which the window polls and the commands
  // change.
  ControlServer server_;
  CAccountSettings settings_;
  CPackageDatabase packages_;
  CWorkerPool client_pool_;
  std::unique_ptr<CServiceControlClient> client_;
  std::unique_ptr<CCorvaneServerDlg> window_;
  int exits_ = 0;
  std::vector<std::pair<int, std::string>> update_checks_;  // (mode, product) the window started
};

// Toolbar buttons follow the server's state by polling, so they are awaited. The menu changes only
// when UpdateMenuState runs, and Options stays enabled either way.
TEST_F(ManagerWindowTest, ButtonsAndMenuFollowTheGameServer) {
  StartWindow();
  CCorvaneServerDlg& w = Window();
  QAction* start = w.ToolButton(kIdStartService);
  QAction* stop = w.ToolButton(kIdStopService);
  QAction* refresh = w.ToolButton(kIdRefresh);
  for (bool running : {true, false, true}) {
    SCOPED_TRACE(running);
    server_.lifecycle.running = running;
    EXPECT_TRUE(WaitGui([&] {
      return start->isEnabled() == !running && stop->isEnabled() == running &&
             refresh->isEnabled() == running;
    }));
    w.UpdateMenuState();
    EXPECT_EQ(FindCommand(&w, kIdStartService)->isEnabled(), !running);
    EXPECT_EQ(FindCommand(&w, kIdStopService)->isEnabled(), running);
    EXPECT_TRUE(FindCommand(&w, kIdOptions)->isEnabled());
  }
}

// Stop asks a yes/no question with No as the default. Answering No keeps the server running but
// leaves Refresh disabled until the next tick.
TEST_F(ManagerWindowTest, StopAsksAndHonoursNo) {
  StartWindow();
  CCorvaneServerDlg& w = Window();
  server_.lifecycle.running = true;
  ASSERT_TRUE(WaitGui([&] { return w.ToolButton(kIdStopService)->isEnabled(); }));
  shell_.answers = {kIdNo};
  w.RunCommand(kIdStopService);
  ASSERT_EQ(shell_.boxes.size(), 1u);
  EXPECT_EQ(shell_.boxes[0].text, QStringLiteral("Do you want to stop?"));
  EXPECT_EQ(shell_.boxes[0].type, kMbYesNo | kMbIconQuestion | kMbDefButton2);
  EXPECT_TRUE(server_.lifecycle.running);
  EXPECT_FALSE(w.ToolButton(kIdRefresh)->isEnabled());
  // The next tick enables Refresh again; the server still runs.
  EXPECT_TRUE(WaitGui([&] { return w.ToolButton(kIdRefresh)->isEnabled(); }));

  // Yes stops the server; Start is then enabled again and starts it.
  shell_.answers = {kIdYes};
  w.RunCommand(kIdStopService);
  EXPECT_TRUE(WaitGui([&] { return !server_.lifecycle.running; }));
  EXPECT_TRUE(w.ToolButton(kIdStartService)->isEnabled());

  w.RunCommand(kIdStartService);
  EXPECT_TRUE(WaitGui([&] { return server_.lifecycle.running.load(); }));
}

// The view clears itself whenever its length plus the new text would reach the limit; a text
// longer than the limit keeps only its last characters. Example: five texts of 30 give 30, 60, 90,
// then 90+30=120 clears to 30, then 60.
TEST(LogViewTest, ClearsWhenTheNextTextWouldReachTheLimit) {
  App();
  struct Case {
    std::vector<int> sizes;  // texts appended in order
    qsizetype length;        // what the view holds after
    bool holds_only_last;
  } cases[] = {
      {{40, 50}, 90, false},
      {{40, 59}, 99, false},
      {{40, 60}, 60, true},  // 100 is not below 100: cleared first
      {{99, 1}, 1, true},
      {{250}, 100, true},  // longer than the view on its own: its last 100 stay
      {{30, 30, 30, 30, 30}, 60, false},
  };
  for (const Case& c : cases) {
    // A limit of 100 makes each case's arithmetic easy to follow.
    CLogView view(nullptr, 100);
    QString last;
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      // Each text uses its own letter, so holds_only_last can tell texts apart.
      last = QString(c.sizes[i], QChar(u'a' + static_cast<char16_t>(i)));
      view.AppendText(last);
    }
    EXPECT_EQ(view.length(), c.length) << c.sizes.size();
    EXPECT_EQ(view.toPlainText().size(), c.length);
    if (c.holds_only_last) {
      EXPECT_EQ(view.toPlainText(), last.right(100));
    }
  }

  // With the default limit, the huge text plus the next line reaches it, so only the new line
  // stays, with its "\r\n" turned into "\n".
  CLogView full;
  full.AppendText(QString(1048570, u'x'));
  full.AppendText(QStringLiteral("12:00:00 new line\r\n"));
  EXPECT_EQ(full.toPlainText(), QStringLiteral("12:00:00 new line\n"));
}

// Texts posted from another thread are drained on the GUI thread in chunks, yet must end as the
// same text as direct appends. The clearing rule applies per text, not per chunk.
TEST(LogViewTest, PostedFloodEndsAsTheSameTextAsAppendsOneByOne) {
  App();
  // A view smaller than one drain, and one that takes several drains to fill.
  for (qsizetype limit : {qsizetype{5000}, 4 * kLogDrainChunk + 7}) {
    SCOPED_TRACE(limit);
    CLogView posted(nullptr, limit);
    CLogView direct(nullptr, limit);
    std::vector<QString> lines;
    for (int i = 0; i < 20000; ++i) lines.push_back(QStringLiteral("line %1\r\n").arg(i));
    // Posts while the GUI thread appends to the other view; the posted view drains only once the
    // event loop runs in WaitGui.
    std::thread sender([&] {
      for (const QString& l : lines) posted.Post(l);
    });
    for (const QString& l : lines) direct.AppendText(l);
    sender.join();
    // The last line's arrival means every posted text was drained.
    ASSERT_TRUE(
        WaitGui([&] { return posted.toPlainText().endsWith(QStringLiteral("line 19999\n")); }));
    EXPECT_EQ(posted.toPlainText(), direct.toPlainText());
    EXPECT_EQ(posted.length(), direct.length());
  }
}

// A 2 MB log line (2 << 20 characters) must not leave the view at or above its limit. A session
// command event runs its script, and a running-stamp event sent with target 0 is stored.
TEST_F(ManagerWindowTest, ServiceEventsReachTheWindow) {
  StartWindow();
  CCorvaneServerDlg& w = Window();
  // A log line of 2 MB, then an ordinary one.
  server_.control->Broadcast(kEventTargetAll, kMsgLogLine, 0, std::string(2 << 20, 'z'));
  server_.control->Broadcast(kEventTargetAll, kMsgLogLine, 0, "10:00:00 hello\r\n");
  EXPECT_TRUE(WaitGui([&] { return w.log_view()->toPlainText().endsWith("hello\n"); }));
  EXPECT_LT(w.log_view()->length(), kLogViewLimit);

  const std::string f = dir_.path().string();
  WriteFile(dir_ / "GameFix.sh", "echo fixed\n");
  // The same command line form as in ParseSessionCommand's tests: a .bat run through its .sh twin
  // with both streams redirected.
  server_.control->Broadcast(
      kEventTargetAll, kMsgRunInSession, 0,
      "\"" + f + "/GameFix.bat\" 1> \"" + f + "/GameFix.log\" 2>\"" + f + "/GameFix.err.log\"");
  EXPECT_TRUE(WaitGui([&] { return ReadFile(dir_ / "GameFix.log") == "fixed\n"; }));

  server_.control->Broadcast(0, kMsgRunningStamp, 0, 4242u);
  EXPECT_TRUE(WaitGui([&] { return w.RunningStamp() == 4242u; }));
  // The stamp updates state without ending the manager.
  EXPECT_FALSE(w.Exited());
}

// Each tick rewrites the transfer figures in front of the caption, so three ticks still leave one
// "D:" prefix. The figures come from the fake server.
TEST_F(ManagerWindowTest, CaptionKeepsOneTransferPrefix) {
  StartWindow();
  CCorvaneServerDlg& w = Window();
  for (int i = 0; i < 3; ++i) w.OnTimer1();
  const QString caption = w.windowTitle();
  EXPECT_TRUE(caption.startsWith(QStringLiteral("D:1.5MB/U:0.5MB Peers 2/3 Corvane Server v")))
      << caption.toStdString();
  EXPECT_EQ(caption.count(QStringLiteral("D:")), 1);
  EXPECT_TRUE(w.StatusPane(kIdStatusPaneMain)->text().contains(QStringLiteral("Total 0")));
}

// The password field masks its input, and the ini file never holds it as plain text. Loading the
// settings gives it back, and the service gets reload then refresh, in that order.
TEST_F(ManagerWindowTest, OptionsOkSavesAProtectedPasswordAndSendsReloadThenRefresh) {
  StartWindow();
  OnNextModal([](QWidget* modal) {
    auto* dialog = dynamic_cast<CDlgCloudOption*>(modal);
    ASSERT_NE(dialog, nullptr);
    static_cast<QLineEdit*>(FindControl(dialog, CDlgCloudOption::kIdUserName))
        ->setText(QStringLiteral("cafe-one"));
    auto* password = static_cast<QLineEdit*>(FindControl(dialog, CDlgCloudOption::kIdPassword));
    EXPECT_EQ(password->echoMode(), QLineEdit::Password);
    password->setText(QStringLiteral("s3cret"));
    dialog->accept();
  });
  Window().RunCommand(kIdOptions);
  const std::string ini = ReadFile(ZizaVirazeIniPath());
  EXPECT_EQ(ini.find("s3cret"), std::string::npos);
  EXPECT_NE(ini.find("cafe-one"), std::string::npos);
  AccountSettings stored;
  LoadAccountSettings(stored);
  EXPECT_EQ(stored.user_name, "cafe-one");
  EXPECT_EQ(stored.password, "s3cret");
  // Saving through the dialog also writes enable_proxy as "0".
  EXPECT_EQ(GetPrivateProfileString("Config", "enable_proxy", "-", ZizaVirazeIniPath()), "0");
  EXPECT_TRUE(WaitGui([&] { return server_.Received().size() >= 2; }));
  EXPECT_EQ(server_.Received(), (std::vector<uint32_t>{kCmdReloadSettings, kCmdRefresh}));
}

// Cancel writes nothing, not even a rewrite with the same values.
TEST_F(ManagerWindowTest, OptionsCancelLeavesTheFileByteIdentical) {
  WriteFile(ZizaVirazeIniPath(), "[Authenicate]\r\nUserName=old\r\nPassword=NOTREADABLE00\r\n");
  settings_.Load();
  StartWindow();
  const std::string before = ReadFile(ZizaVirazeIniPath());
  OnNextModal([](QWidget* modal) {
    auto* user = static_cast<QLineEdit*>(FindControl(modal, CDlgCloudOption::kIdUserName));
    user->setText(QString(10000, u'n'));
    // The field stops at kMaxField characters however much is typed.
    EXPECT_EQ(user->text().size(), CDlgCloudOption::kMaxField);
    static_cast<QDialog*>(modal)->reject();
  });
  Window().RunCommand(kIdOptions);
  EXPECT_EQ(ReadFile(ZizaVirazeIniPath()), before);

  // OK with the unreadable password's empty field keeps the stored text.
  OnNextModal([](QWidget* modal) {
    // A stored password the settings cannot read back shows as an empty field.
    EXPECT_TRUE(static_cast<QLineEdit*>(FindControl(modal, CDlgCloudOption::kIdPassword))
                    ->text()
                    .isEmpty());
    static_cast<QDialog*>(modal)->accept();
  });
  Window().RunCommand(kIdOptions);
  // OK with that empty field keeps the stored text rather than writing an empty password.
  EXPECT_EQ(GetPrivateProfileString("Authenicate", "Password", "", ZizaVirazeIniPath()),
            "NOTREADABLE00");
  // Even an OK that changes nothing sends the reload and refresh pair.
  EXPECT_TRUE(WaitGui([&] { return server_.Received().size() >= 2; }));
}

// Enter and keypad Enter press the default OK, which saves, and Esc rejects without saving. The
// name set before each key comes from n: cafe-2, cafe-3, then cafe-4, which Esc discards.
TEST_F(ManagerWindowTest, EnterAndEscEndTheOptionsDialogButNotTheMainWindow) {
  WritePrivateProfileString("Authenicate", "UserName", "cafe", ZizaVirazeIniPath());
  settings_.Load();
  StartWindow();
  struct Case {
    const char* name;
    int key;
    int result;
    const char* stored;  // the account name in ZizaViraze.ini after the key
  } cases[] = {
      {"Enter presses OK, the default button", Qt::Key_Return, QDialog::Accepted, "cafe-2"},
      {"the keypad's Enter too", Qt::Key_Enter, QDialog::Accepted, "cafe-3"},
      {"Esc cancels", Qt::Key_Escape, QDialog::Rejected, "cafe-3"},
  };
  int n = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh dialog per case, so one key's result cannot leak into the next.
    CDlgCloudOption options(settings_);
    options.show();
    auto* user = static_cast<QLineEdit*>(FindControl(&options, CDlgCloudOption::kIdUserName));
    user->setText(QStringLiteral("cafe-%1").arg(++n));
    PressKey(user, c.key);
    EXPECT_FALSE(options.isVisible());
    EXPECT_EQ(options.result(), c.result);
    EXPECT_EQ(GetPrivateProfileString("Authenicate", "UserName", "", ZizaVirazeIniPath()),
              c.stored);
  }
  // The main window keeps both keys to itself: it neither hides nor ends.
  CCorvaneServerDlg& w = Window();
  w.show();
  for (int key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape}) {
    // The log view leaves these keys unhandled, so they reach the window, which must ignore them.
    PressKey(w.log_view(), key);
    EXPECT_TRUE(w.isVisible()) << key;
    EXPECT_FALSE(w.Exited()) << key;
  }
}

// With no account name, the first paint opens Options. Config/Initialized becomes "1" even though
// the dialog is rejected.
TEST_F(ManagerWindowTest, FirstPaintWithoutAccountOpensOptions) {
  StartWindow();
  bool opened = false;
  OnNextModal([&](QWidget* modal) {
    opened = dynamic_cast<CDlgCloudOption*>(modal) != nullptr;
    static_cast<QDialog*>(modal)->reject();
  });
  Window().show();
  EXPECT_TRUE(WaitGui([&] { return opened; }));
  EXPECT_EQ(GetPrivateProfileString("Config", "Initialized", "", ZizaVirazeIniPath()), "1");
}

// A second window with its own client on the same service makes the first one exit. The newer
// window stays, and only the older one's exit callback runs.
TEST_F(ManagerWindowTest, NewerManagerClosesTheOlderOne) {
  StartWindow();
  CWorkerPool pool2;
  pool2.StartPool();
  {
    CServiceControlClient client2(pool2);
    client2.SetPorts({server_.Port()});
    int exits2 = 0;
    CCorvaneServerDlg second(
        ManagerParts{client2, settings_, &packages_, nullptr, [&] { ++exits2; }});
    second.StartUp();
    EXPECT_TRUE(WaitGui([&] { return Window().Exited(); }));
    EXPECT_EQ(exits_, 1);
    EXPECT_FALSE(second.Exited());
    EXPECT_EQ(exits2, 0);
  }
  pool2.StopPool();
}

TEST_F(ManagerWindowTest, InstanceMessagesQuitOrReportLocalGames) {
  StartWindow();
  // An endpoint per process id keeps parallel test runs apart.
  const std::string endpoint = "corvane-test-" + std::to_string(getpid()) + ".manager";
  CManagerIpcListener listener([this](const ManagerMessage& m) {
    return Window().OnInstanceMessage(m.message, m.wparam, m.lparam);
  });
  ASSERT_TRUE(listener.Start(endpoint));
  // A create message with lparam -1 makes the window ask the service to report all local data, and
  // nothing else.
  ASSERT_TRUE(SendManagerMessage({kMsgWmCreate, 0, -1}, std::chrono::seconds(5), endpoint));
  EXPECT_TRUE(
      WaitGui([&] { return server_.Received() == std::vector<uint32_t>{kCmdReportAllLocalData}; }));
  EXPECT_FALSE(Window().Exited());
  // The quit message ends the manager through its exit callback, called once.
  ASSERT_TRUE(SendManagerMessage({kMsgManagerQuit, 0, 0}, std::chrono::seconds(5), endpoint));
  EXPECT_TRUE(WaitGui([&] { return Window().Exited(); }));
  EXPECT_EQ(exits_, 1);
  listener.Stop();
}

// Declared here because the update test uses it before its definition below.
void WriteGerman(const fs::path& program);

// The maker's update service offering a newer version, as the update child sees it.
class COfferingTransport : public IUpdateTransport {
 public:
  explicit COfferingTransport(uint64_t package_size) : package_size_(package_size) {}
  bool Connected(const std::string&) override { return true; }
  // Always offers an update, with the package size under test.
  std::string GetText(const std::string&) override {
    return "<QxUpdate><Config><Config><id value=\"1\"/><Update value=\"YES\"/>"
           "<ProductName value=\"CorvaneServer\"/><PackageSize value=\"" +
           std::to_string(package_size_) +
           "\"/><Url value=\"https://update.x/files/CorvaneSetup.run\"/>"
           "</Config></Config></QxUpdate>";
  }
  // Writes a file of the offered size, or 7 bytes when the size is 0, reports 100% and returns the
  // bytes written; downloads counts the calls.
  uint64_t DownloadFile(const std::string&, const fs::path& target,
                        const std::function<void(int)>& percent) override {
    ++downloads;
    WriteFile(target, std::string(package_size_ == 0 ? 7 : package_size_, 'x'));
    percent(100);
    return package_size_ == 0 ? 7 : package_size_;
  }
  int downloads = 0;

 private:
  uint64_t package_size_;
};

// An update child in silent check mode, with the manager listening, announces the new version to
// the window instead of starting an installer. Each case announces twice, and the menu must still
// hold one item.
TEST_F(ManagerWindowTest, CheckModeUpdateChildAddsNewVersionItemOnce) {
  WriteGerman(dir_.path());
  WriteFile(dir_ / "Language" / "Language.ini", "[Settings]\r\nLanguage=ENU\r\n");
  StartWindow();
  CCorvaneServerDlg& w = Window();
  const std::string endpoint = "corvane-test-update-" + std::to_string(getpid()) + ".manager";
  CManagerIpcListener listener(
      [&w](const ManagerMessage& m) { return w.OnInstanceMessage(m.message, m.wparam, m.lparam); });
  ASSERT_TRUE(listener.Start(endpoint));
  std::vector<std::string> args = SplitCommandLine(
      UpdateCommandLine(UpdateMode::kSilentCheck, "/opt/CorvaneServer/CorvaneServer",
                        "https://update.x/updatesystem/update.php", "Corvane",
                        "2026-12-01 10:00:00", "0123456789abcdef", "cafe"));
  // Drops the program path; RunUpdateChild takes only the arguments.
  args.erase(args.begin());
  UpdateChildOptions options;
  options.manager_endpoint = endpoint;
  // Any call fails the test, since an open manager must take the announcement.
  options.start_installer = [](const std::vector<std::string>&) -> bool {
    ADD_FAILURE() << "a check-mode child with the manager open starts no installer";
    return false;
  };
  // Finds menu bar actions by their command id rather than their text, so the lookup works in any
  // language.
  auto update_items = [&w] {
    std::vector<QAction*> items;
    for (QAction* a : w.menuBar()->actions()) {
      if (a->data().toInt() == kIdCheckUpdates) items.push_back(a);
    }
    return items;
  };

  struct Case {
    const char* name;
    uint64_t package_size;
    // Over both rounds, a known size is downloaded once in total and an unknown size never.
    int downloads;  // a known size is fetched in the background before the announcement
  } cases[] = {{"known size", 5, 1}, {"unknown size", 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    COfferingTransport transport(c.package_size);
    for (int round = 0; round < 2; ++round) {
      CLogUpdateUi ui;
      EXPECT_EQ(RunUpdateChild(args, transport, ui, options), 1);
      ASSERT_TRUE(WaitGui([&] { return !update_items().empty(); }));
      // Lets any second item queued by the repeat announcement arrive before counting.
      QCoreApplication::processEvents();
      ASSERT_EQ(update_items().size(), 1u);
    }
    EXPECT_EQ(transport.downloads, c.downloads);
  }
  // The item stands last on the menu bar, on its own, and starts the interactive check.
  QAction* item = update_items().front();
  // The item stands alone at the end of the menu bar, with no submenu.
  EXPECT_EQ(w.menuBar()->actions().back(), item);
  EXPECT_EQ(item->menu(), nullptr);
  EXPECT_EQ(item->text(), QStringLiteral("New version available!"));
  update_checks_.clear();
  item->trigger();
  // Triggering starts the interactive check, mode 0, for the product named on the command line.
  EXPECT_EQ(update_checks_, (std::vector<std::pair<int, std::string>>{{0, "Corvane"}}));
  // It follows the language like every other item.
  WritePrivateProfileString("Settings", "Language", "DEU", dir_ / "Language" / "Language.ini");
  // A language change in Language.ini reaches this item too, with the text from WriteGerman's
  // file.
  EXPECT_TRUE(WaitGui([&] { return item->text() == QStringLiteral("Neue Version da!"); }));
  listener.Stop();
}

// The window starts unshown. Only the icon's Trigger activation shows it, scrolled to the log's
// end. Closing hides it without ending the manager and saves its size as "width,height" in the
// program's own ini file.
TEST_F(ManagerWindowTest, HiddenWindowComesBackFromTheNotificationIcon) {
  StartWindow();
  CCorvaneServerDlg& w = Window();
  // "-mini" leaves the window unshown; the icon's left click brings it up at the log's end.
  EXPECT_FALSE(w.isVisible());
  EXPECT_EQ(w.tray()->toolTip(), QStringLiteral("CorvaneServer"));
  // 200 lines make the log scroll, so its scroll bar's maximum is above 0.
  for (int i = 0; i < 200; ++i) w.AppendLog(QStringLiteral("line %1\r\n").arg(i));
  emit w.tray()->activated(QSystemTrayIcon::Context);
  EXPECT_FALSE(w.isVisible());
  emit w.tray()->activated(QSystemTrayIcon::Trigger);
  EXPECT_TRUE(w.isVisible());
  QScrollBar* bar = w.log_view()->verticalScrollBar();
  EXPECT_TRUE(WaitGui([&] { return bar->maximum() > 0 && bar->value() == bar->maximum(); }));
  // The close box hides it again and keeps the manager.
  w.close();
  EXPECT_FALSE(w.isVisible());
  EXPECT_FALSE(w.Exited());
  EXPECT_EQ(GetPrivateProfileString("ListWidth", "MainWindow", "", OwnIniPath()),
            std::to_string(w.width()) + "," + std::to_string(w.height()));
}

// Only checked where the platform has a notification area; the offscreen platform usually does
// not.
TEST_F(ManagerWindowTest, NotificationIconShowsWhereATrayExists) {
  StartWindow();
  if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    GTEST_SKIP() << "no notification area on this display (offscreen platform); the icon's "
                    "clicks are covered by HiddenWindowComesBackFromTheNotificationIcon";
  }
  Window().OnTimer1();
  EXPECT_TRUE(Window().tray()->isVisible());
}

// With the control server gone, Refresh and a tick must neither hang nor end the manager, and the
// buttons switch to the stopped state.
TEST_F(ManagerWindowTest, ServiceGoneMidCommandLeavesTheWindowUsable) {
  StartWindow();
  CCorvaneServerDlg& w = Window();
  server_.lifecycle.running = true;
  ASSERT_TRUE(WaitGui([&] { return w.ToolButton(kIdStopService)->isEnabled(); }));
  server_.control->Stop();
  // Requests fail (or queue) instead of hanging; the buttons show a stopped server.
  w.RunCommand(kIdRefresh);
  w.OnTimer1();
  EXPECT_TRUE(w.ToolButton(kIdStartService)->isEnabled());
  EXPECT_FALSE(w.ToolButton(kIdStopService)->isEnabled());
  w.UpdateMenuState();
  EXPECT_TRUE(FindCommand(&w, kIdStartService)->isEnabled());
  EXPECT_FALSE(w.Exited());
}

// The icon is 256×256 with transparent corners, a blue tile and a white ring, and no .tmp file is
// left behind. Writing into a missing folder returns false.
TEST(ManagerIconTest, WrittenAsAPngTheDesktopCanRead) {
  App();
  TempDir dir;
  ASSERT_TRUE(WriteManagerIcon(dir / "CorvaneServer.png"));
  EXPECT_FALSE(fs::exists(dir / "CorvaneServer.png.tmp"));
  QImage image(QString::fromStdString((dir / "CorvaneServer.png").string()));
  ASSERT_EQ(image.size(), QSize(256, 256));
  // The points are sampled at fixed coordinates: (2,2) in the rounded corner, (64,128) on the
  // ring.
  EXPECT_EQ(image.pixelColor(2, 2).alpha(), 0);                     // rounded corner
  EXPECT_EQ(image.pixelColor(128, 20), QColor(0x1f, 0x5f, 0xa8));   // tile
  EXPECT_EQ(image.pixelColor(128, 128), QColor(0x1f, 0x5f, 0xa8));  // inside the ring
  EXPECT_EQ(image.pixelColor(64, 128), QColor(Qt::white));          // the ring
  EXPECT_FALSE(WriteManagerIcon(dir / "missing" / "x.png"));
}

// Only "-mini" on its own counts, trimmed and in any case; extra words or a longer word do not.
TEST(ManagerStartTest, MiniStartsHidden) {
  struct Case {
    const char* tail;
    bool hidden;
  } cases[] = {{"-mini", true}, {"-MINI", true},      {" -Mini ", true},
               {"", false},     {"-mini now", false}, {"-minix", false}};
  for (const Case& c : cases) EXPECT_EQ(StartsHidden(c.tail), c.hidden) << c.tail;
}

// Manage opens the login page with the account name encoded: "café 1" becomes caf%C3%A9+1 (UTF-8
// escaped, space as '+'). The folder command opens the program folder, and with no fatal log the
// viewer shows "No errors".
TEST_F(ManagerWindowTest, CommandsOpenTheirAddresses) {
  StartWindow();
  WritePrivateProfileString("Authenicate", "UserName", "café 1", ZizaVirazeIniPath());
  settings_.Load();
  Window().RunCommand(kIdManage);
  Window().RunCommand(kIdInstallFolder);
  Window().RunCommand(kIdViewFatalLog);
  ASSERT_EQ(shell_.urls.size(), 1u);
  EXPECT_EQ(shell_.urls[0].toStdString(),
            "https://" + CloudHost("cp") + "/login.php?license_name=caf%C3%A9+1");
  ASSERT_EQ(shell_.paths.size(), 1u);
  EXPECT_EQ(shell_.paths[0].toStdString(), dir_.path().string());
  ASSERT_EQ(shell_.boxes.size(), 1u);
  EXPECT_EQ(shell_.boxes[0].text, QStringLiteral("No errors"));
}

// A second language with a few texts missing.
void WriteGerman(const fs::path& program) {
  // Language.xml lists both languages; deu.ini covers only part of the texts, leaving e.g. "View
  // Log" and "Cancel" untranslated.
  WriteFile(program / "Language" / "Language.xml",
            "<root><LANG ITEM=\"ENU\" URL=\"http://x/enu.ini\"/>"
            "<LANG ITEM=\"DEU\" URL=\"http://x/deu.ini\"/></root>");
  // One key carries all toolbar texts separated by '|', with the blank separators kept in place.
  WriteFile(program / "Language" / "deu.ini",
            "[Language]\r\nOptions=Optionen\r\nStart Service=Dienst starten\r\n"
            "Stop Service=Dienst beenden\r\nLicense=Lizenz\r\nPassword=Passwort\r\n"
            "Forgot password?=Passwort vergessen?\r\nSearch=Suche\r\nGame Path=Spielpfad\r\n"
            "Manage|Refresh| |Start|Stop| |Options|Search| |Help|Exit|="
            "Verwalten|Aktualisieren| |Start|Stopp| |Optionen|Suche| |Hilfe|Ende|\r\n"
            "Corvane Server=Corvane-Server\r\nOK=OK\r\n"
            "New version available!=Neue Version da!\r\n");
}

// Processes events before grabbing so the window is laid out. A file over 1000 bytes is taken as a
// real picture rather than an empty one.
void Shoot(QWidget* w, const std::string& name) {
  w->show();
  QCoreApplication::processEvents();
  const fs::path file = ScreenshotFolder() / (name + ".png");
  EXPECT_TRUE(w->grab().save(QString::fromStdString(file.string())));
  EXPECT_GT(fs::file_size(file), 1000u) << file;
}

// Rewriting Language.ini switches the window to German without a restart. A text missing from
// deu.ini stays English and is appended to lan.ini as "View Log=" for translators.
TEST_F(ManagerWindowTest, TranslationFollowsTheLanguageAtRunTime) {
  WriteGerman(dir_.path());
  WriteFile(dir_ / "Language" / "Language.ini", "[Settings]\r\nLanguage=ENU\r\n");
  WritePrivateProfileString("Authenicate", "UserName", "cafe", ZizaVirazeIniPath());
  StartWindow();
  CCorvaneServerDlg& w = Window();
  EXPECT_EQ(FindCommand(&w, kIdOptions)->text(), QStringLiteral("Options"));
  EXPECT_EQ(w.ToolButton(kIdStopService)->text(), QStringLiteral("Stop"));

  WritePrivateProfileString("Settings", "Language", "DEU", dir_ / "Language" / "Language.ini");
  EXPECT_TRUE(WaitGui([&] { return FindCommand(&w, kIdOptions)->text() == "Optionen"; }));
  EXPECT_EQ(FindCommand(&w, kIdStartService)->text(), QStringLiteral("Dienst starten"));
  EXPECT_EQ(w.ToolButton(kIdStopService)->text(), QStringLiteral("Stopp"));
  EXPECT_EQ(w.ToolButton(kIdExit)->toolTip(), QStringLiteral("Ende"));
  // Missing from the language file: English, and recorded for translators.
  EXPECT_EQ(FindCommand(&w, kIdViewLog)->text(), QStringLiteral("View Log"));
  EXPECT_NE(ReadFile(dir_ / "Language" / "lan.ini").find("View Log="), std::string::npos);

  // A dialog made after the switch uses the new language too; Cancel is missing from deu.ini, so
  // it stays English.
  CDlgCloudOption options(settings_);
  options.show();
  EXPECT_EQ(options.windowTitle(), QStringLiteral("Optionen"));
  EXPECT_EQ(static_cast<QLabel*>(FindControl(&options, CDlgCloudOption::kIdForgot))->text(),
            QStringLiteral("<a href=\"%1\">Passwort vergessen?</a>").arg(kForgotPasswordUrl));
  EXPECT_EQ(static_cast<QPushButton*>(FindControl(&options, kIdCancel))->text(),
            QStringLiteral("Cancel"));
  bool found_label = false;
  for (QLabel* l : options.findChildren<QLabel*>()) found_label |= l->text() == "Lizenz";
  EXPECT_TRUE(found_label);
}

// One cloud game, 20001 in class MOBA at 3072 K, whose match list mixes '/' and '\', and a
// matching folder at E:\Games\Dota.
class ScanDialogTest : public ManagerWindowTest {
 protected:
  void AddCloudGame() {
    PackageRow(20001, "Dota")
        .Class("MOBA")
        .SizeK(3072)
        .RunExe("bin\\game.exe")
        .LocalVersion(0)
        .MatchFiles("bin/game.exe;data\\")
        .IdcVersion(4)
        .InsertInto(packages_.Db());
    WriteFile(dir_ / "games" / "Games" / "Dota" / "bin" / "game.exe", "x");
    fs::create_directories(dir_ / "games" / "Games" / "Dota" / "data");
  }
};

TEST_F(ScanDialogTest, ScanListsTheGameAndAddGamesAdoptsIt) {
  AddCloudGame();
  StartWindow();
  JsonServer cloud;
  // Sends the adoption's cloud requests to this JsonServer.
  server_.SetUpgradeUrl(cloud.Url("/api/upgrade.php"));
  CDlgLocalGameScan dialog(packages_, *client_, settings_);
  static_cast<QLineEdit*>(FindControl(&dialog, CDlgLocalGameScan::kIdPath))
      ->setText(QStringLiteral("E:/Games"));
  // Start stays disabled while the walk runs and comes back once the end is handled.
  ASSERT_TRUE(dialog.StartScan());
  EXPECT_FALSE(FindControl(&dialog, CDlgLocalGameScan::kIdStart)->isEnabled());
  ASSERT_TRUE(WaitGui([&] { return !dialog.Scanning(); }));
  EXPECT_TRUE(FindControl(&dialog, CDlgLocalGameScan::kIdStart)->isEnabled());
  // The typed "E:/Games" is saved in its normalised form.
  EXPECT_EQ(GetPrivateProfileString("LocalGameScan", "Path", "", ZizaVirazeIniPath()), "E:\\Games");
  ASSERT_EQ(dialog.list()->topLevelItemCount(), 1);
  QTreeWidgetItem* row = dialog.list()->topLevelItem(0);
  EXPECT_EQ(row->text(0), QStringLiteral("20001"));
  // 3072 K / 1024 = 3.00, shown with a leading space.
  EXPECT_EQ(row->text(3), QStringLiteral(" 3.00"));
  EXPECT_EQ(row->text(4), QStringLiteral("VAZ"));
  EXPECT_EQ(row->text(5), QStringLiteral("E:\\Games\\Dota"));
  EXPECT_EQ(static_cast<QLabel*>(FindControl(&dialog, CDlgLocalGameScan::kIdStatus))->text(),
            QStringLiteral("Search finished"));

  // Unticked rows are skipped.
  EXPECT_EQ(dialog.AddGames(), 0);
  EXPECT_TRUE(cloud.Requests().empty());
  static_cast<QCheckBox*>(FindControl(&dialog, CDlgLocalGameScan::kIdSelectAll))->setChecked(true);
  // Adding removes the row from the list. No local game held the folder, so the one request is
  // add_as_idc without a delete.
  EXPECT_EQ(dialog.AddGames(), 1);
  EXPECT_EQ(dialog.list()->topLevelItemCount(), 0);
  PackageRecord record;
  ASSERT_EQ(packages_.GetPackage(20001, record), 1);
  EXPECT_EQ(record.local_path, "E:\\Games\\Dota");
  EXPECT_GE(record.local_version, 1);
  ASSERT_EQ(cloud.Requests().size(), 1u);
  EXPECT_NE(cloud.Requests()[0].body.find("\"add_as_idc\""), std::string::npos);
  // The service gets GameListChanged, then Refresh as the last command.
  EXPECT_TRUE(WaitGui([&] {
    std::vector<uint32_t> r = server_.Received();
    return r.size() >= 3 && r[r.size() - 2] == kCmdGameListChanged && r.back() == kCmdRefresh;
  }));
  EXPECT_EQ(shell_.boxes.back().text, QStringLiteral("Add 1 games to the database"));
}

// A missing folder is refused with a message box before any walk, and the path is not saved.
TEST_F(ScanDialogTest, MissingFolderIsRefused) {
  StartWindow();
  CDlgLocalGameScan dialog(packages_, *client_, settings_);
  auto* path = static_cast<QLineEdit*>(FindControl(&dialog, CDlgLocalGameScan::kIdPath));
  path->setText(QStringLiteral("E:\\Nowhere"));
  EXPECT_FALSE(dialog.StartScan());
  ASSERT_EQ(shell_.boxes.size(), 1u);
  EXPECT_EQ(shell_.boxes[0].text, QStringLiteral("Directory does not exist"));
  EXPECT_EQ(GetPrivateProfileString("LocalGameScan", "Path", "-", ZizaVirazeIniPath()), "-");
}

// 300 folders make the walk outlast the three close attempts. While it runs, the Close button, Esc
// and the close box all leave the dialog open. Once it is stopped, Close accepts and the other two
// reject.
TEST_F(ScanDialogTest, CloseEscAndTheCloseBoxDoNothingWhileScanning) {
  StartWindow();
  for (int i = 0; i < 300; ++i)
    fs::create_directories(dir_ / "games" / "W" / std::to_string(i) / "x");
  CDlgLocalGameScan dialog(packages_, *client_, settings_);
  dialog.show();
  auto* path = static_cast<QLineEdit*>(FindControl(&dialog, CDlgLocalGameScan::kIdPath));
  path->setText(QStringLiteral("E:\\W"));
  auto* close = static_cast<QPushButton*>(FindControl(&dialog, CDlgLocalGameScan::kIdClose));
  struct Case {
    const char* name;
    std::function<void()> act;
  } cases[] = {
      {"Close", [&] { close->click(); }},
      {"Esc", [&] { PressKey(path, Qt::Key_Escape); }},
      {"close box", [&] { dialog.close(); }},
  };
  // The scan counts as running until its end is handled on this thread, which no case lets
  // happen: each meets a running scan.
  ASSERT_TRUE(dialog.StartScan());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.act();
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_TRUE(dialog.Scanning());
  }
  // Stopped and ended, the scan lets each of them close the dialog.
  static_cast<QPushButton*>(FindControl(&dialog, CDlgLocalGameScan::kIdStop))->click();
  // Start is enabled again only after the stopped scan's end was handled, so it is no longer
  // scanning.
  ASSERT_TRUE(
      WaitGui([&] { return FindControl(&dialog, CDlgLocalGameScan::kIdStart)->isEnabled(); }));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dialog.show();
    c.act();
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(dialog.result(),
              c.name == std::string("Close") ? QDialog::Accepted : QDialog::Rejected);
  }
}

// Writes the main window at 1050×550 with one log line, the options dialog and a finished scan
// dialog, once in English and once in German.
TEST_F(ScanDialogTest, Screenshots) {
  AddCloudGame();
  WriteGerman(dir_.path());
  WritePrivateProfileString("Authenicate", "UserName", "cafe-one", ZizaVirazeIniPath());
  settings_.Load();
  StartWindow();
  for (const char* language : {"ENU", "DEU"}) {
    WriteFile(dir_ / "Language" / "Language.ini",
              std::string("[Settings]\r\nLanguage=") + language + "\r\n");
    CCorvaneServerDlg& w = Window();
    w.Retranslate();
    w.resize(1050, 550);
    server_.control->Broadcast(kEventTargetAll, kMsgLogLine, 0, "21:00:00 Begin update\r\n");
    // The wait's result is not checked; the picture is taken either way.
    WaitGui([&] { return !w.log_view()->toPlainText().isEmpty(); });
    w.OnTimer1();
    Shoot(&w, std::string("main_window_") + language);
    CDlgCloudOption options(settings_);
    Shoot(&options, std::string("options_dialog_") + language);
    CDlgLocalGameScan scan(packages_, *client_, settings_);
    static_cast<QLineEdit*>(FindControl(&scan, CDlgLocalGameScan::kIdPath))
        ->setText(QStringLiteral("E:\\Games"));
    ASSERT_TRUE(scan.StartScan());
    ASSERT_TRUE(WaitGui([&] { return !scan.Scanning(); }));
    Shoot(&scan, std::string("scan_dialog_") + language);
  }
}

}  // namespace
}  // namespace corvane
