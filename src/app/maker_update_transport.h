// The self-update child's way to the maker's update service: the program's HTTP clients
// (verified TLS, Content-MD5, [Cloud]/[Maker] ConnectTo) behind the transport seam that the
// maintenance layer defines.
#pragma once

#include <memory>
#include <string>

#include "maintenance/self_update.h"

namespace corvane {

class CMakerUpdateTransport : public IUpdateTransport {
 public:
  bool Connected(const std::string& url) override;
  std::string GetText(const std::string& url) override;
  uint64_t DownloadFile(const std::string& url, const std::filesystem::path& target,
                        const std::function<void(int)>& percent) override;
};

class CUpdateProgressDlg;

// The child's messages and questions as top-most message boxes, and its download window
// (gui/update_progress_dlg.h), on the operator's desktop; a QApplication must exist.
class CQtUpdateUi : public IUpdateUi {
 public:
  CQtUpdateUi();
  ~CQtUpdateUi() override;
  void Message(const std::string& text, const std::string& caption) override;
  bool Ask(const std::string& question, const std::string& caption) override;
  void ShowProgress(const std::string& caption, bool visible) override;
  void SetProgress(int percent) override;
  void CloseProgress() override;

 private:
  std::unique_ptr<CUpdateProgressDlg> progress_;  // while a visible download runs
};

// "https://update.<maker domain>/updatesystem/update.php".
std::string MakerUpdateServiceUrl();

// The process entry's self-update step: the "-Upgrade" child on the maker's transport, its
// messages and questions as message boxes when a display is there, else as log lines (every
// question then answered No). -1 when the command line is not an update child's.
int RunUpdateChildOfProgram(int argc, const char* const* argv);

}  // namespace corvane
