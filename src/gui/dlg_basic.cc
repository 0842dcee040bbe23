/*
 * Implements the desktop actions and message boxes that the dialogs share, plus the base dialog
 * and the countdown box. DesktopShell returns an installed replacement when one is set and a
 * process-wide CDesktopShell otherwise. ManagerMessageBox, the double click and the dialogs' links
 * all reach the desktop through that one switch.
 */
#include "gui/dlg_basic.h"

#include <QDesktopServices>
#include <QMouseEvent>
#include <QPushButton>
#include <QTimer>
#include <atomic>

#include "gui/window_translation.h"
#include "platform/program_folder.h"

namespace corvane {
namespace {

// Atomic, so SetDesktopShell and DesktopShell may run on different threads; null selects the
// default shell.
std::atomic<IDesktopShell*> g_shell{nullptr};

}  // namespace

void CDesktopShell::OpenUrl(const QUrl& url) { QDesktopServices::openUrl(url); }

void CDesktopShell::OpenPath(const QString& path) {
  QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}

int CDesktopShell::MessageBox(QWidget* parent, const QString& text, const QString& caption,
                              unsigned type) {
  QMessageBox box(parent);
  box.setText(text);
  box.setWindowTitle(caption);
  box.setWindowFlag(Qt::WindowStaysOnTopHint);
  // The icon comes from the 0xF0 bits and the buttons from the low four bits: 0x124 (Yes/No,
  // question, second default) gives a question box whose default is No.
  switch (type & 0xF0) {
    case kMbIconError:
      box.setIcon(QMessageBox::Critical);
      break;
    case kMbIconQuestion:
      box.setIcon(QMessageBox::Question);
      break;
    case kMbIconInformation:
      box.setIcon(QMessageBox::Information);
      break;
    default:
      break;
  }
  if ((type & 0xF) == kMbYesNo) {
    box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
    box.setDefaultButton((type & kMbDefButton2) ? QMessageBox::No : QMessageBox::Yes);
  } else {
    box.setStandardButtons(QMessageBox::Ok);
  }
  box.activateWindow();
  // Every result other than Yes or No, Ok included, maps to kIdOk.
  switch (box.exec()) {
    case QMessageBox::Yes:
      return kIdYes;
    case QMessageBox::No:
      return kIdNo;
    default:
      return kIdOk;
  }
}

IDesktopShell& DesktopShell() {
  // Built on the first call and kept for the life of the process; returned whenever no replacement
  // is installed.
  static CDesktopShell desktop;
  IDesktopShell* shell = g_shell.load();
  return shell != nullptr ? *shell : desktop;
}

void SetDesktopShell(IDesktopShell* shell) { g_shell.store(shell); }

int ManagerMessageBox(QWidget* parent, const QString& text, unsigned type, const QString& caption) {
  const QString title =
      caption.isEmpty() ? Tr(QString::fromStdString(ApplicationName())) : Tr(caption);
  return DesktopShell().MessageBox(parent, Tr(text), title, type);
}

CDlgBasic::CDlgBasic(QWidget* parent) : QDialog(parent) {}

void CDlgBasic::showEvent(QShowEvent* event) {
  TranslateWindow(this);
  QDialog::showEvent(event);
}

void CDlgBasic::mouseDoubleClickEvent(QMouseEvent* event) {
  // Only the left button opens the program folder; the base handler still runs for every button.
  if (event->button() == Qt::LeftButton) {
    DesktopShell().OpenPath(QString::fromStdString(ProgramFolder().string()));
  }
  QDialog::mouseDoubleClickEvent(event);
}

CMessageBoxDelay::CMessageBoxDelay(QWidget* parent, const QString& text, const QString& caption,
                                   int seconds, bool auto_close)
    : QMessageBox(parent),
      caption_(caption),
      remaining_(seconds),
      auto_close_(auto_close),
      timer_(new QTimer(this)) {
  setIcon(QMessageBox::Information);
  setText(text);
  setStandardButtons(QMessageBox::Ok);
  // The box deletes itself when closed, so a caller must not use its pointer after it closes.
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle(caption_ + QStringLiteral(" (%1)").arg(remaining_));
  timer_->setInterval(1000);
  QObject::connect(timer_, &QTimer::timeout, this, [this] { Tick(); });
  timer_->start();
}

// With 3 seconds the caption reads (3), then (2), (1), (0); at 0 the timer stops and, with auto
// close, the box closes as if Ok was pressed. A start count of 0 or less stops on the first tick.
void CMessageBoxDelay::Tick() {
  --remaining_;
  setWindowTitle(caption_ + QStringLiteral(" (%1)").arg(remaining_));
  if (remaining_ > 0) return;
  timer_->stop();
  if (auto_close_) done(QMessageBox::Ok);
}

}  // namespace corvane
