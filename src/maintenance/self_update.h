// Self-update: the manager starts a second instance of the program with "-Upgrade" and named
// arguments; that instance asks the maker's update service for the newest package, decides
// with the operator, downloads the installer into "Update/" beside the executable and starts
// it.
//
// The installer is a self-contained archive (a POSIX shell archive, "*.run") that the project's
// packaging produces; it is started as "/bin/sh <installer>" and, unattended, with
// "--unattended" (the old "/VERYSILENT"). It is started only when it arrived whole over
// verified TLS, its size matches a known PackageSize and, when the description gives a SHA-256,
// its digest matches.
//
// Two seams keep this folder below the HTTP clients and the GUI: IUpdateTransport (the
// application object hands in one on the program's HTTP clients) and IUpdateUi (message
// boxes, questions and the progress window; without a display every message becomes a log
// line and every question is answered No, so nothing is installed unasked).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace corvane {

enum class UpdateMode {
  kInteractive = 0,  // Help menu "Check for Updates"
  kSilent = 1,
  kSilentCheck = 2,  // at every manager start
};

// Message texts (caption "Update") and the question's parts.
inline constexpr char kUpdateCaption[] = "Update";
inline constexpr char kMsgNetworkFailed[] = "Network connection failed!";
inline constexpr char kMsgAlreadyUpdateToDate[] = "Already update to date!";
inline constexpr char kMsgAlreadyUpToDate[] = "Already up to date!";
inline constexpr char kMsgOperationFailure[] = "Operation failure!";
inline constexpr char kMsgAnotherUpdateRunning[] =
    "Another update processing running, please wait for it to finish.";
inline constexpr char kMsgNewVersionQuestion[] = "New version available. Upgrade now?";
inline constexpr char kLogDownloadFailed[] = "Download install package failed.";
inline constexpr char kUnattendedFlag[] = "--unattended";
// The path of the update service on the maker's update host.
inline constexpr char kUpdateServicePath[] = "/updatesystem/update.php";

// How the child reaches the update service.
class IUpdateTransport {
 public:
  virtual ~IUpdateTransport() = default;
  // The connected-state check: a route to the host of `url` exists.
  virtual bool Connected(const std::string& url) = 0;
  // The answer's body, empty on any failure (Content-MD5 checked where given).
  virtual std::string GetText(const std::string& url) = 0;
  // Downloads into `target` (replaced only by a whole body); the bytes received, 0 on failure.
  // `percent` is called with 0..100 as the body arrives.
  virtual uint64_t DownloadFile(const std::string& url, const std::filesystem::path& target,
                                const std::function<void(int)>& percent) = 0;
};

// What the operator sees.
class IUpdateUi {
 public:
  virtual ~IUpdateUi() = default;
  // A topmost message with the information icon.
  virtual void Message(const std::string& text, const std::string& caption) = 0;
  // A Yes/No question; true for Yes.
  virtual bool Ask(const std::string& question, const std::string& caption) = 0;
  // The progress window of a download; hidden ones are never shown.
  virtual void ShowProgress(const std::string& /*caption*/, bool /*visible*/) {}
  virtual void SetProgress(int /*percent*/) {}
  virtual void CloseProgress() {}
};

// No display: messages and questions become log lines; every question is answered No.
class CLogUpdateUi : public IUpdateUi {
 public:
  void Message(const std::string& text, const std::string& caption) override;
  bool Ask(const std::string& question, const std::string& caption) override;
};

// The child's command line for `mode` (tabs included), as the Windows program built it:
// the executable, then -Upgrade and the URL-encoded values.
std::string UpdateCommandLine(UpdateMode mode, const std::string& exe,
                              const std::string& update_url, const std::string& product_name,
                              const std::string& release_time, const std::string& machine_id,
                              const std::string& license);

// Starts the child for `mode` with this build's time and the machine id, not waited for.
// The arguments are the command line's, split by the Windows rules; the program itself is the
// running executable (its path may hold blanks, which the old command line did not quote).
// True when it started.
bool StartUpdateCheck(UpdateMode mode, const std::string& product_name,
                      const std::string& account_name, const std::string& update_url);

// The update query: the decoded "-UpdateUrl" value, "?", and every other argument without
// its leading "-", joined by "&" in command-line order (values stay encoded). Empty when
// there is no "-UpdateUrl".
std::string UpdateQueryUrl(const std::vector<std::string>& args);

struct UpdateChildOptions {
  // Where the child looks for the running manager window (the manager's IPC endpoint).
  std::string manager_endpoint;  // empty: ManagerEndpointName()
  // Starts the installer ("/bin/sh", the installer, and "--unattended" when unattended), not
  // waited for; true when it started. Empty: a process of its own, handed to init.
  std::function<bool(const std::vector<std::string>& argv)> start_installer;
};

// The "-Upgrade" instance. `args` are the arguments after the program name. Returns -1 when
// the first is not "-Upgrade" (any case), 0 when nothing was offered or installed, 1 when the
// check ended after offering, announcing or starting an installation. A child that handles a
// package of known size holds the single-run guard until it returns, past the installer's
// start, so that no second child takes the finished installer for its own; the process entry
// ends the child right after.
int RunUpdateChild(const std::vector<std::string>& args, IUpdateTransport& transport, IUpdateUi& ui,
                   const UpdateChildOptions& options = {});

// True when a route to `host`:`port` exists (a UDP socket can be connected to one of its
// addresses; nothing is sent).
bool HasRouteTo(const std::string& host, uint16_t port);

}  // namespace corvane
