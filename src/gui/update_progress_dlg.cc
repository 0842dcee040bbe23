#include "gui/update_progress_dlg.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QProgressBar>
#include <algorithm>

namespace corvane {
namespace {

// The window's template in dialog units (29,16, 181 x 13 for the bar) at the 8-point font's
// 1.5 x 1.625 pixels per unit.
constexpr int kWidth = 360;
constexpr int kHeight = 72;
constexpr int kBarX = 44;
constexpr int kBarY = 26;
constexpr int kBarWidth = 272;
constexpr int kBarHeight = 21;

void Paint() { QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents); }

}  // namespace

CUpdateProgressDlg::CUpdateProgressDlg(const QString& caption, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint),
      bar_(new QProgressBar(this)) {
  setWindowTitle(caption);
  setFixedSize(kWidth, kHeight);
  bar_->setObjectName(QString::number(kIdProgress));
  bar_->setRange(0, 100);
  bar_->setValue(0);
  bar_->setGeometry(kBarX, kBarY, kBarWidth, kBarHeight);
}

void CUpdateProgressDlg::Open() {
  show();
  raise();
  Paint();
}

void CUpdateProgressDlg::SetPercent(int percent) {
  percent = std::clamp(percent, 0, 100);
  if (percent == bar_->value()) return;
  bar_->setValue(percent);
  Paint();
}

int CUpdateProgressDlg::Percent() const { return bar_->value(); }

void CUpdateProgressDlg::closeEvent(QCloseEvent* event) { event->ignore(); }

void CUpdateProgressDlg::keyPressEvent(QKeyEvent* event) {
  // Esc would reject the dialog and hide it while the download goes on.
  if (event->key() == Qt::Key_Escape) {
    event->accept();
    return;
  }
  QDialog::keyPressEvent(event);
}

}  // namespace corvane
