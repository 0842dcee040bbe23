// The self-update child's download window: the caption "<product> Update" and one progress bar
// (control 100) from 0 to 100, nothing else.
//
// The download runs on the thread that shows this window (the update child's only thread), so
// the window repaints each new value itself. It cannot be closed by the operator: the download
// ends it.
#pragma once

#include <QDialog>
#include <QString>

class QProgressBar;

namespace corvane {

class CUpdateProgressDlg : public QDialog {
 public:
  static constexpr int kIdProgress = 100;

  explicit CUpdateProgressDlg(const QString& caption, QWidget* parent = nullptr);

  // Shows the window and paints it before the download starts.
  void Open();
  // Sets the bar (clamped to 0..100) and repaints it when the value changed.
  void SetPercent(int percent);
  int Percent() const;

 protected:
  void closeEvent(QCloseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  QProgressBar* bar_;
};

}  // namespace corvane
