/*
 * Runs the local game scan behind the Search dialog and adopts the ticked results into the
 * catalogue. StartScan checks the folder, saves it, clears the list and starts a worker thread.
 * The worker sends each row and the latest folder name to the GUI thread with queued calls, then a
 * final queued call that runs ScanEnded. A generation counter drops calls from an older scan.
 * running_ is both the worker's stop flag and the dialog's busy state, so closing is refused until
 * ScanEnded clears it. AddGames asks the service for an address, posts each ticked row and removes
 * the rows that were added.
 */
#include "gui/dlg_local_game_scan.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QFileDialog>
#include <QGridLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMetaObject>
#include <QPushButton>
#include <QTreeWidget>

#include "cloud/http_client.h"
#include "gui/window_translation.h"
#include "host/control_commands.h"
#include "host/control_wire.h"
#include "host/language.h"
#include "host/service_control_client.h"
#include "host/settings.h"
#include "host/string_table.h"
#include "platform/ini_file.h"
#include "platform/program_folder.h"
#include "platform/system_info.h"

namespace corvane {
namespace {

// Largest length of the upgrade address text the service is asked for.
constexpr uint32_t kUpgradeUrlCapacity = 1024;

QPushButton* MakeButton(QWidget* parent, int id, const char* english) {
  auto* b = new QPushButton(parent);
  SetControlText(b, id, QString::fromUtf8(english));
  // Without auto default, a focused button does not become the button that Enter presses.
  b->setAutoDefault(false);
  return b;
}

}  // namespace

CDlgLocalGameScan::CDlgLocalGameScan(CPackageDatabase& packages, CServiceControlClient& client,
                                     CAccountSettings& settings, QWidget* parent)
    : CDlgBasic(parent),
      packages_(packages),
      client_(client),
      settings_(settings),
      path_(new QLineEdit(this)),
      start_(MakeButton(this, kIdStart, "Start")),
      stop_(MakeButton(this, kIdStop, "Stop")),
      status_(new QLabel(this)),
      list_(new QTreeWidget(this)),
      select_all_(new QCheckBox(this)) {
  setObjectName(QString::number(kIdDialog));
  SetWindowCaption(this, QStringLiteral("Search"));
  auto* layout = new QGridLayout(this);
  auto* path_label = new QLabel(this);
  SetControlText(path_label, -1, QStringLiteral("Game Path"));
  path_->setObjectName(QString::number(kIdPath));
  path_->setMaxLength(259);
  QPushButton* browse = MakeButton(this, kIdBrowse, "Browse");
  QPushButton* close = MakeButton(this, kIdClose, "Close");
  status_->setObjectName(QString::number(kIdStatus));
  status_->setAlignment(Qt::AlignCenter);
  // A deep folder name must not widen the dialog.
  status_->setMinimumWidth(1);
  status_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  auto* matched = new QLabel(this);
  SetControlText(matched, -1, QStringLiteral("Matched Games"));
  list_->setObjectName(QString::number(kIdList));
  list_->setRootIsDecorated(false);
  list_->setSelectionBehavior(QAbstractItemView::SelectRows);
  list_->setAllColumnsShowFocus(true);
  SetControlText(select_all_, kIdSelectAll, QStringLiteral("Select All"));
  QPushButton* add = MakeButton(this, kIdAddGames, "Add Games");

  layout->addWidget(path_label, 0, 0);
  layout->addWidget(path_, 0, 1, 1, 2);
  layout->addWidget(browse, 0, 3);
  layout->addWidget(start_, 0, 4);
  layout->addWidget(stop_, 0, 5);
  layout->addWidget(close, 0, 6);
  layout->addWidget(status_, 1, 0, 1, 7);
  layout->addWidget(matched, 2, 0, 1, 7);
  layout->addWidget(list_, 3, 0, 1, 7);
  layout->addWidget(select_all_, 4, 0, 1, 2);
  layout->addWidget(add, 4, 6);
  resize(900, 600);

  // Columns from the translated list; widths and alignment as the list was laid out.
  QStringList columns;
  for (const std::string& c : SplitResourceList(LoadTranslatedString(kIdsScanColumns))) {
    columns << QString::fromStdString(c);
  }
  list_->setHeaderLabels(columns);
  // Widths of the first six columns; a translated list with fewer names sets only as many widths
  // as it has names.
  const int widths[] = {100, 120, 120, 120, 120, 200};
  for (int i = 0; i < 6 && i < columns.size(); ++i) list_->setColumnWidth(i, widths[i]);
  if (list_->headerItem() != nullptr) list_->headerItem()->setTextAlignment(0, Qt::AlignCenter);

  start_->setEnabled(true);
  stop_->setEnabled(false);
  path_->setText(QString::fromStdString(
      GetPrivateProfileString(kSectionLocalGameScan, kKeyScanPath, "", ZizaVirazeIniPath(), 260)));

  QObject::connect(browse, &QPushButton::clicked, this, [this] {
    QString folder = QFileDialog::getExistingDirectory(this, Tr("Game Path"), path_->text());
    if (!folder.isEmpty()) path_->setText(folder);
  });
  QObject::connect(start_, &QPushButton::clicked, this, [this] { StartScan(); });
  QObject::connect(stop_, &QPushButton::clicked, this, [this] { StopScan(); });
  QObject::connect(close, &QPushButton::clicked, this, [this] {
    if (!Scanning()) QDialog::accept();
  });
  QObject::connect(select_all_, &QCheckBox::toggled, this, [this](bool on) {
    for (int i = 0; i < list_->topLevelItemCount(); ++i) {
      list_->topLevelItem(i)->setCheckState(0, on ? Qt::Checked : Qt::Unchecked);
    }
  });
  QObject::connect(add, &QPushButton::clicked, this, [this] { AddGames(); });

  // The service refreshes its catalogue from the cloud meanwhile.
  client_.Request(kCmdRefresh);
}

CDlgLocalGameScan::~CDlgLocalGameScan() {
  // Clears the flag before joining, so destruction waits only until the scanner notices it.
  running_.store(false);
  JoinScan();
}

void CDlgLocalGameScan::JoinScan() {
  if (scan_thread_.joinable()) scan_thread_.join();
}

bool CDlgLocalGameScan::StartScan() {
  // A second Start while a scan runs, or while its closing box is open, does nothing and returns
  // false.
  if (Scanning()) return false;
  std::optional<ScanRoot> root = ResolveScanRoot(path_->text().toStdString());
  if (!root) {
    ManagerMessageBox(this, TrString(kIdsDirectoryMissing), kMbIconError);
    return false;
  }
  // The resolved logical path is saved before the scan, so the next dialog opens on it even if
  // this scan is stopped.
  WritePrivateProfileString(kSectionLocalGameScan, kKeyScanPath, root->logical,
                            ZizaVirazeIniPath());
  // Joins a thread left over from the previous scan; ScanEnded has normally joined it already.
  JoinScan();
  status_->clear();
  list_->clear();
  rows_.clear();
  running_.store(true);
  // Each scan gets a new number; a queued row or end call that carries an older number is ignored,
  // for example after EndNow raises it.
  const int generation = ++generation_;
  start_->setEnabled(false);
  stop_->setEnabled(true);

  // The root is copied into the thread, but the lambda holds this, so the dialog must outlive the
  // thread; the destructor and EndNow join it first.
  scan_thread_ = std::thread([this, generation, root = *root] {
    CLocalGameScanner scanner(packages_, running_);
    const bool finished = scanner.Scan(
        root,
        [this, generation](const ScanRow& row) {
          QMetaObject::invokeMethod(
              this,
              [this, generation, row] {
                if (generation == generation_) AddRow(row);
              },
              Qt::QueuedConnection);
        },
        [this](const std::string& folder) {
          // Only the newest folder is kept and only one queued call is outstanding at a time; it
          // shows whatever folder is pending when it runs, so 1,000 folders walked between two
          // event loop turns post a single call.
          std::lock_guard<std::mutex> lock(status_mu_);
          pending_status_ = folder;
          if (status_posted_) return;
          status_posted_ = true;
          QMetaObject::invokeMethod(
              this,
              [this] {
                std::string text;
                {
                  std::lock_guard<std::mutex> l(status_mu_);
                  // Swapping under the lock empties the pending text and lets the next folder post
                  // a new call.
                  text.swap(pending_status_);
                  status_posted_ = false;
                }
                if (!text.empty()) status_->setText(QString::fromStdString(text));
              },
              Qt::QueuedConnection);
        });
    // Posted after the walk returns, so it runs after every row and status call that this scan
    // queued.
    QMetaObject::invokeMethod(
        this,
        [this, generation, finished] {
          if (generation != generation_) return;
          if (finished) {
            std::lock_guard<std::mutex> l(status_mu_);
            pending_status_.clear();
          }
          if (finished) status_->setText(TrString(kIdsSearchFinished));
          ScanEnded();
        },
        Qt::QueuedConnection);
  });
  return true;
}

void CDlgLocalGameScan::ScanEnded() {
  start_->setEnabled(true);
  stop_->setEnabled(false);
  // The worker has already posted its last call, so this join returns once the thread's lambda
  // exits.
  JoinScan();
  // Shown after a stopped scan too; the scan counts as running until the box is answered, so
  // Close waits for it as it waits for the walk.
  DesktopShell().MessageBox(this, TrString(kIdsSearchFinished),
                            Tr(QString::fromStdString(ApplicationName())), kMbIconInformation);
  running_.store(false);
}

// Only asks the worker to stop; the queued end call later resets the buttons and shows the box.
void CDlgLocalGameScan::StopScan() { running_.store(false); }

void CDlgLocalGameScan::AddRow(const ScanRow& row) {
  auto* item = new QTreeWidgetItem(list_);
  item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
  item->setCheckState(0, Qt::Unchecked);
  item->setText(0, QString::number(row.id));
  item->setTextAlignment(0, Qt::AlignCenter);
  item->setText(1, QString::fromStdString(row.name));
  item->setText(2, QString::fromStdString(row.class_name));
  // Size is held in kilobytes and shown in megabytes: 3072 shows as " 3.00".
  item->setText(3, QString::asprintf("%5.2f", row.size_k / 1024.0));
  item->setText(4, TrString(row.match_only ? kIdsTypePosterOnly : kIdsTypeCloud));
  item->setText(5, QString::fromStdString(row.folder));
  // The item stores its index into rows_, which is cleared only with the list when a scan starts,
  // so the indexes stay valid when AddGames removes items.
  item->setData(0, Qt::UserRole, static_cast<int>(rows_.size()));
  rows_.push_back(row);
}

int CDlgLocalGameScan::AddGames() {
  std::string upgrade_url;
  // Asks the service for its upgrade address; the adder's endpoint is derived from it and the
  // machine id.
  client_.RequestText(kKindTextOut, kCmdUpgradeUrl, kUpgradeUrlCapacity, "", &upgrade_url);
  const AccountSettings account = settings_.Get();
  CLocalGameAdder::PostJson post = post_;
  // Without a test replacement, posts go through HttpPostJson with the account's name and
  // password, copied once before the loop.
  if (!post) {
    post = [account](const std::string& url, const std::string& body) {
      return HttpPostJson(url, body, account.user_name, account.password).body;
    };
  }
  CLocalGameAdder adder(packages_, CLocalGameAdder::EndpointOf(upgrade_url, MachineId()), post,
                        [this](uint32_t command) { client_.Request(command); });
  int added = 0;
  // The index advances only past rows that stay in the list; after an added row is taken out, the
  // next row moves into slot i.
  for (int i = 0; i < list_->topLevelItemCount();) {
    QTreeWidgetItem* item = list_->topLevelItem(i);
    if (item->checkState(0) != Qt::Checked) {
      ++i;
      continue;
    }
    const ScanRow& row = rows_[static_cast<size_t>(item->data(0, Qt::UserRole).toInt())];
    std::string message;
    if (adder.Add(row, &message) == CLocalGameAdder::Outcome::kAdded) {
      delete list_->takeTopLevelItem(i);
      ++added;
    } else {
      DesktopShell().MessageBox(this, QString::fromStdString(message),
                                Tr(QString::fromStdString(ApplicationName())), kMbIconError);
      ++i;
    }
  }
  // The %d in the translated text is replaced by the count, so 2 added rows put 2 in its place;
  // the box appears even when nothing was added.
  const std::string done = LoadTranslatedString(kIdsAddGamesToDatabase);
  QString text = QString::fromStdString(done);
  text.replace(QStringLiteral("%d"), QString::number(added));
  DesktopShell().MessageBox(this, text, Tr(QString::fromStdString(ApplicationName())),
                            kMbIconInformation);
  if (added > 0) client_.Request(kCmdRefresh);
  return added;
}

void CDlgLocalGameScan::reject() {
  // Esc during a scan is ignored instead of waiting for the thread.
  if (Scanning()) return;
  JoinScan();
  QDialog::reject();
}

void CDlgLocalGameScan::EndNow() {
  running_.store(false);
  JoinScan();
  // What the ended scan still queued for the list is dropped.
  ++generation_;
  QDialog::reject();
}

void CDlgLocalGameScan::closeEvent(QCloseEvent* event) {
  // Ignoring the close event keeps the window open while running_ is set, which includes the time
  // the finishing box is open.
  if (Scanning()) {
    event->ignore();
    return;
  }
  QDialog::closeEvent(event);
}

}  // namespace corvane
