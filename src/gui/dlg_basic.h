// The base of the manager's dialogs, the desktop actions they share, and the message boxes.
//
// Everything that leaves the program for the desktop (a browser, the file manager, a modal
// message box) goes through IDesktopShell, so that a window under test can record the request
// instead of opening a browser or waiting for a click.
#pragma once

#include <QDialog>
#include <QMessageBox>
#include <QString>
#include <QUrl>
#include <functional>
#include <memory>

class QTimer;

namespace corvane {

// Message box types as the Windows build combined them (MB_* bits).
inline constexpr unsigned kMbOk = 0x0;
inline constexpr unsigned kMbYesNo = 0x4;
inline constexpr unsigned kMbIconError = 0x10;
inline constexpr unsigned kMbIconQuestion = 0x20;
inline constexpr unsigned kMbIconInformation = 0x40;
inline constexpr unsigned kMbDefButton2 = 0x100;
inline constexpr int kIdOk = 1;
inline constexpr int kIdCancel = 2;
inline constexpr int kIdYes = 6;
inline constexpr int kIdNo = 7;

class IDesktopShell {
 public:
  virtual ~IDesktopShell() = default;
  // Opens an address in the default browser.
  virtual void OpenUrl(const QUrl& url) = 0;
  // Opens a file or folder with the desktop's opener.
  virtual void OpenPath(const QString& path) = 0;
  // A modal message box; `text` and `caption` are already translated. Returns kIdOk, kIdYes...
  virtual int MessageBox(QWidget* parent, const QString& text, const QString& caption,
                         unsigned type) = 0;
};

// QDesktopServices and QMessageBox.
class CDesktopShell : public IDesktopShell {
 public:
  void OpenUrl(const QUrl& url) override;
  void OpenPath(const QString& path) override;
  int MessageBox(QWidget* parent, const QString& text, const QString& caption,
                 unsigned type) override;
};

// The shell the manager's windows use (a CDesktopShell unless replaced, e.g. by a test). The
// caller keeps `shell` alive while it is installed; nullptr restores the default.
IDesktopShell& DesktopShell();
void SetDesktopShell(IDesktopShell* shell);

// A message box of the manager: text and caption translated; caption empty = the translated
// application name.
int ManagerMessageBox(QWidget* parent, const QString& text, unsigned type,
                      const QString& caption = QString());

// Base of every dialog: translates its texts when it is shown and opens the program folder on
// a double click on its background. Enter and Esc keep their dialog meaning (the default
// button, Cancel); only the manager's main window swallows them.
class CDlgBasic : public QDialog {
 public:
  explicit CDlgBasic(QWidget* parent = nullptr);

 protected:
  void showEvent(QShowEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
};

// A message box whose caption counts down " (%d)" once a second and that closes itself at 0
// (with auto close). Not modal: the caller's event loop keeps running.
class CMessageBoxDelay : public QMessageBox {
 public:
  CMessageBoxDelay(QWidget* parent, const QString& text, const QString& caption, int seconds,
                   bool auto_close = true);
  int remaining() const { return remaining_; }

 private:
  void Tick();

  QString caption_;
  int remaining_;
  bool auto_close_;
  QTimer* timer_;
};

}  // namespace corvane
