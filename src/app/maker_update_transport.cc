#include "app/maker_update_transport.h"

#include <curl/curl.h>

#include <QApplication>
#include <QMessageBox>

#include "cloud/cloud_address.h"
#include "cloud/http_client.h"
#include "gui/manager_window.h"
#include "gui/update_progress_dlg.h"
#include "platform/ascii.h"

namespace corvane {
namespace {

struct HostPort {
  std::string host;
  uint16_t port = 0;
};

// The URL's host and port (the scheme's default when it names none).
HostPort HostPortOf(const std::string& url) {
  HostPort out;
  CURLU* u = curl_url();
  if (u == nullptr) return out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* part = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK && part != nullptr) {
      out.host = part;
      curl_free(part);
    }
    if (curl_url_get(u, CURLUPART_PORT, &part, CURLU_DEFAULT_PORT) == CURLUE_OK &&
        part != nullptr) {
      out.port = static_cast<uint16_t>(atoi(part));
      curl_free(part);
    }
  }
  curl_url_cleanup(u);
  return out;
}

// Percentages of the HTTP client's progress bar handed to the child's callback.
class CPercentBar : public IProgressBar {
 public:
  explicit CPercentBar(const std::function<void(int)>& percent) : percent_(percent) {}
  int GetPos() override { return pos_; }
  void SetRange(int, int) override {}
  void SetPos(int pos) override {
    pos_ = pos;
    if (percent_) percent_(pos);
  }

 private:
  const std::function<void(int)>& percent_;
  int pos_ = 0;
};

}  // namespace

bool CMakerUpdateTransport::Connected(const std::string& url) {
  HostPort target = HostPortOf(url);
  if (target.host.empty()) return false;
  // The connection goes where the HTTP clients send it: a configured address for the cloud's
  // and the maker's hosts.
  if (const std::optional<ConnectRoute> route = ChooseRoute(target.host)) {
    target.host = route->address;
    if (route->port != 0) target.port = route->port;
  }
  return HasRouteTo(target.host, target.port != 0 ? target.port : 443);
}

// The text of any answer (an error page too): the update child reads it as the service's.
std::string CMakerUpdateTransport::GetText(const std::string& url) {
  return InetGetText(url).Text();
}

uint64_t CMakerUpdateTransport::DownloadFile(const std::string& url,
                                             const std::filesystem::path& target,
                                             const std::function<void(int)>& percent) {
  CPercentBar bar(percent);
  return InetDownloadFile(url, target, &bar).bytes;
}

CQtUpdateUi::CQtUpdateUi() = default;

CQtUpdateUi::~CQtUpdateUi() = default;

void CQtUpdateUi::Message(const std::string& text, const std::string& caption) {
  QMessageBox box(QMessageBox::Information, QString::fromStdString(caption),
                  QString::fromStdString(text));
  box.setWindowFlags(box.windowFlags() | Qt::WindowStaysOnTopHint);
  box.exec();
}

bool CQtUpdateUi::Ask(const std::string& question, const std::string& caption) {
  QMessageBox box(QMessageBox::Question, QString::fromStdString(caption),
                  QString::fromStdString(question), QMessageBox::Yes | QMessageBox::No);
  box.setWindowFlags(box.windowFlags() | Qt::WindowStaysOnTopHint);
  return box.exec() == QMessageBox::Yes;
}

void CQtUpdateUi::ShowProgress(const std::string& caption, bool visible) {
  progress_.reset();
  if (!visible) return;
  progress_ = std::make_unique<CUpdateProgressDlg>(QString::fromStdString(caption));
  progress_->Open();
}

void CQtUpdateUi::SetProgress(int percent) {
  if (progress_) progress_->SetPercent(percent);
}

void CQtUpdateUi::CloseProgress() { progress_.reset(); }

int RunUpdateChildOfProgram(int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  // Every start passes here: only the update child goes on (and only it opens a display).
  if (args.empty() || !EqualsIgnoreAsciiCase(args[0], "-Upgrade")) return -1;
  CMakerUpdateTransport transport;
  if (DisplayAvailable()) {
    int qt_argc = argc;
    QApplication app(qt_argc, const_cast<char**>(argv));
    CQtUpdateUi ui;
    return RunUpdateChild(args, transport, ui);
  }
  CLogUpdateUi ui;
  return RunUpdateChild(args, transport, ui);
}

std::string MakerUpdateServiceUrl() { return MakerUpdateUrl(kUpdateServicePath); }

}  // namespace corvane
