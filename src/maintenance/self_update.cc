/*
 * Runs the "-Upgrade" child of self-update and builds the command line that starts it.
 * StartUpdateCheck spawns the running executable with arguments split from UpdateCommandLine. In
 * the child, RunUpdateChild turns those arguments into a query with UpdateQueryUrl, fetches and
 * parses the update description through IUpdateTransport, and asks or informs the operator through
 * IUpdateUi. It then downloads the installer into "Update/" and starts it through StartInstaller.
 * For a package of known size, CUpdateGuard's flock serialises children across the whole call, and
 * FileSize and Sha256OfFile decide whether an installer already on disk is reused and whether a
 * download is accepted.
 */
#include "maintenance/self_update.h"

#include <fcntl.h>
#include <netdb.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <system_error>

#include "host/language.h"
#include "host/log.h"
#include "host/settings.h"
#include "host/text_utils.h"
#include "maintenance/update_description.h"
#include "platform/ascii.h"
#include "platform/ini_file.h"
#include "platform/manager_ipc.h"
#include "platform/process.h"
#include "platform/program_folder.h"
#include "platform/system_info.h"
#include "platform/text_format.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// Compared ignoring ASCII case, so "pkg.RUN" passes too.
constexpr char kInstallerSuffix[] = ".run";
constexpr char kGuardFile[] = ".lock";

// The single-run guard of a package of known size: an exclusive flock on "Update/.lock",
// held until the child ends. Every instance of the program folder shares the file, whichever
// user runs it (the old "Global\" mutex).
class CUpdateGuard {
 public:
  // kHeld: lock taken; kBusy: another process holds it; kFailed: the file could not be opened or
  // flock failed otherwise.
  enum class State { kHeld, kBusy, kFailed };
  explicit CUpdateGuard(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    // O_NOFOLLOW makes open fail on a symbolic link named ".lock", leaving the state kFailed.
    fd_ = open((folder / kGuardFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0660);
    if (fd_ < 0) return;
    // LOCK_NB returns at once instead of waiting for the other child. The lock lasts while fd_ is
    // open, so the destructor's close releases it.
    if (flock(fd_, LOCK_EX | LOCK_NB) == 0) {
      state_ = State::kHeld;
    } else {
      state_ = errno == EWOULDBLOCK ? State::kBusy : State::kFailed;
    }
  }
  ~CUpdateGuard() {
    if (fd_ >= 0) close(fd_);
  }
  // A copy would close the same descriptor twice and release the lock early.
  CUpdateGuard(const CUpdateGuard&) = delete;
  CUpdateGuard& operator=(const CUpdateGuard&) = delete;
  State state() const { return state_; }

 private:
  int fd_ = -1;
  State state_ = State::kFailed;
};

// Returns 0 for a missing file, on error, and for anything that is not itself a regular file,
// since symlink_status does not follow links. A known PackageSize is nonzero, so such a path never
// counts as present.
uint64_t FileSize(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(path, ec))) return 0;
  const uintmax_t size = fs::file_size(path, ec);
  return ec ? 0 : static_cast<uint64_t>(size);
}

// Lower-case hex SHA-256 of the file, empty when it cannot be read.
std::string Sha256OfFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return "";
  char buffer[64 * 1024];
  // Reads 64 KiB chunks. The last short read sets eof and fail, but gcount still reports its
  // bytes, so the tail is hashed before the loop ends.
  while (in) {
    in.read(buffer, sizeof buffer);
    if (in.gcount() > 0) EVP_DigestUpdate(ctx.get(), buffer, static_cast<size_t>(in.gcount()));
  }
  if (in.bad()) return "";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) return "";
  // Each byte becomes two lower-case digits, high nibble first: 0xa7 gives "a7", so SHA-256 yields
  // 64 characters.
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

// A description without a digest accepts any file. Otherwise the match is exact against lower-case
// text, and an unreadable file (empty result) never matches.
bool DigestMatches(const UpdateDescription& d, const fs::path& installer) {
  return d.sha256.empty() || Sha256OfFile(installer) == d.sha256;
}

// The question: "<product> <translated question>" and, with release notes, a line break and
// the notes.
std::string Question(const UpdateDescription& d) {
  std::string text = d.product_name + " " + Translate(kMsgNewVersionQuestion);
  if (!d.info.empty()) text += "\n" + d.info;
  return text;
}

// In check mode with the manager open: its menu bar gains the update item, once.
void AnnounceToManager(const std::string& endpoint) {
  // Asks the manager for its last menu item id, waiting up to five seconds; without an answer
  // nothing is appended.
  std::optional<int64_t> last =
      SendManagerMessage({kMsgLastMenuItemId, 0, 0}, std::chrono::seconds(5), endpoint);
  // Appending only when the last item is not already the update item keeps repeated checks from
  // adding it twice.
  if (last && *last != kMenuIdCheckForUpdates) {
    SendManagerMessage({kMsgAppendUpdateMenuItem, kMenuIdCheckForUpdates, 0},
                       std::chrono::seconds(5), endpoint);
  }
}

bool StartInstaller(const fs::path& installer, bool unattended,
                    const UpdateChildOptions& child_options) {
  // Example: an unattended start runs "/bin/sh <folder>/Update/pkg.run --unattended".
  std::vector<std::string> argv{"/bin/sh", installer.string()};
  if (unattended) argv.push_back(kUnattendedFlag);
  bool started = false;
  // A supplied starter replaces the spawn entirely, and its result alone decides started.
  if (child_options.start_installer) {
    started = child_options.start_installer(argv);
  } else {
    SpawnOptions options;
    options.working_folder = installer.parent_path().string();
    // Orphaned: not waited for, so the child's return does not depend on the installer.
    options.orphan = true;
    started = SpawnArgv(argv, options).started;
  }
  WriteLog(0, "Update: installer %s %s", installer.c_str(), started ? "started" : "not started");
  return started;
}

// Downloads the installer with the progress window; the bytes received.
uint64_t Download(IUpdateTransport& transport, IUpdateUi& ui, const UpdateDescription& d,
                  const fs::path& installer, bool visible) {
  std::error_code ec;
  fs::create_directories(installer.parent_path(), ec);
  // The window opens before the transfer and closes after it whatever the outcome; the transport's
  // callback feeds SetProgress with 0..100.
  ui.ShowProgress(d.product_name + " Update", visible);
  const uint64_t bytes =
      transport.DownloadFile(d.url, installer, [&ui](int percent) { ui.SetProgress(percent); });
  ui.CloseProgress();
  return bytes;
}

}  // namespace

void CLogUpdateUi::Message(const std::string& text, const std::string& caption) {
  WriteLog(0, "%s: %s", caption.c_str(), text.c_str());
}

// Any question answered No makes RunUpdateChild return 1 without starting anything, so without a
// display only an update marked silent gets installed.
bool CLogUpdateUi::Ask(const std::string& question, const std::string& caption) {
  WriteLog(0, "%s: %s (no display to ask: answered No)", caption.c_str(), question.c_str());
  return false;
}

std::string UpdateCommandLine(UpdateMode mode, const std::string& exe,
                              const std::string& update_url, const std::string& product_name,
                              const std::string& release_time, const std::string& machine_id,
                              const std::string& license) {
  // Each value is URL-encoded before it goes between quotes, so blanks or quotes in it cannot
  // split the arguments.
  const std::string url = UrlEncode(update_url);
  const std::string product = UrlEncode(product_name);
  const std::string release = UrlEncode(release_time);
  const std::string machine = UrlEncode(machine_id);
  const std::string account = UrlEncode(license);
  // Only kInteractive leaves the executable unquoted. The silent modes add "-Silent", and
  // kSilentCheck adds "-CheckUpdate", which RunUpdateChild reads as flags.
  switch (mode) {
    case UpdateMode::kInteractive:
      return Format(
          "%s -Upgrade \"-UpdateUrl=%s\"\t\t\t\t\t \"-ProductName=%s\" \"-ReleaseTime=%s\" "
          "\t\t\t\t\t \"-MachineID=%s\" \"-License=%s\"",
          exe.c_str(), url.c_str(), product.c_str(), release.c_str(), machine.c_str(),
          account.c_str());
    case UpdateMode::kSilent:
      return Format(
          "\"%s\" -Upgrade \"-UpdateUrl=%s\" \"-Silent\" \t\t\t\t\t\t \"-ProductName=%s\" "
          "\"-ReleaseTime=%s\" \t\t\t\t\t\t \"-MachineID=%s\" \"-License=%s\"",
          exe.c_str(), url.c_str(), product.c_str(), release.c_str(), machine.c_str(),
          account.c_str());
    case UpdateMode::kSilentCheck:
      return Format(
          "\"%s\" -Upgrade \"-UpdateUrl=%s\" \"-Silent\" \"-CheckUpdate\"\t\t\t\t\t\t "
          "\"-ProductName=%s\" \"-ReleaseTime=%s\" \t\t\t\t\t\t \"-MachineID=%s\" "
          "\"-License=%s\"",
          exe.c_str(), url.c_str(), product.c_str(), release.c_str(), machine.c_str(),
          account.c_str());
  }
  // Reached only for a value outside the three enumerators.
  return "";
}

bool StartUpdateCheck(UpdateMode mode, const std::string& product_name,
                      const std::string& account_name, const std::string& update_url) {
  const std::string exe = ProgramPath().string();
  const std::string line = UpdateCommandLine(mode, exe, update_url, product_name, BuildDateTime(),
                                             MachineId(), account_name);
  // The program part of the line is the executable itself, quoted or not; the arguments
  // follow " -Upgrade".
  const size_t upgrade = line.find(" -Upgrade ");
  // argv[0] is the executable itself rather than a token of the line, because interactive mode
  // leaves a path with blanks unquoted; splitting starts at "-Upgrade", one past the blank found
  // above.
  std::vector<std::string> argv{exe};
  for (std::string& arg : SplitCommandLine(std::string_view(line).substr(upgrade + 1))) {
    argv.push_back(std::move(arg));
  }
  SpawnOptions options;
  options.show = true;
  options.orphan = true;
  return SpawnArgv(argv, options).started;
}

std::string UpdateQueryUrl(const std::vector<std::string>& args) {
  static constexpr std::string_view kUrlArg = "-UpdateUrl=";
  std::string url;
  std::string query;
  bool have_url = false;
  for (const std::string& arg : args) {
    // Only the first "-UpdateUrl=" (prefix compared ignoring case) becomes the base; a later one
    // is treated as an ordinary query part.
    if (!have_url && StartsWithIgnoreAsciiCase(arg, kUrlArg)) {
      url = UrlDecode(std::string_view(arg).substr(kUrlArg.size()));
      have_url = true;
      continue;
    }
    if (!query.empty()) query += '&';
    // Example: {"-Upgrade", "-UpdateUrl=a%2Fb", "-Silent", "-ProductName=X%20Y"} gives
    // "a/b?Upgrade&Silent&ProductName=X%20Y"; an argument without a leading "-" is copied whole.
    query += !arg.empty() && arg[0] == '-' ? arg.substr(1) : arg;
  }
  if (!have_url) return "";
  return url + "?" + query;
}

// AI_NUMERICSERV uses the port text as a number without a service lookup. Connecting a UDP socket
// only picks a route and a peer; nothing is sent.
bool HasRouteTo(const std::string& host, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return false;
  bool route = false;
  // Addresses are tried in resolver order until one connects; each socket is closed at once.
  for (addrinfo* a = found; a != nullptr && !route; a = a->ai_next) {
    const int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    route = connect(fd, a->ai_addr, a->ai_addrlen) == 0;
    close(fd);
  }
  freeaddrinfo(found);
  return route;
}

int RunUpdateChild(const std::vector<std::string>& args, IUpdateTransport& transport, IUpdateUi& ui,
                   const UpdateChildOptions& options) {
  if (args.empty() || !EqualsIgnoreAsciiCase(args[0], "-Upgrade")) return -1;

  // 1. The query and the two flags.
  bool silent = false;
  bool check = false;
  // Flags count in any position and any case, including the first argument.
  for (const std::string& arg : args) {
    silent = silent || EqualsIgnoreAsciiCase(arg, "-Silent");
    check = check || EqualsIgnoreAsciiCase(arg, "-CheckUpdate");
  }
  const std::string endpoint =
      options.manager_endpoint.empty() ? ManagerEndpointName() : options.manager_endpoint;
  // In silent mode messages are dropped; log lines are still written.
  auto message = [&](const char* text) {
    if (!silent) ui.Message(text, kUpdateCaption);
  };

  // 2. Connected, and an answer.
  const std::string query = UpdateQueryUrl(args);
  std::string text;
  // The body is fetched only when a route exists. No -UpdateUrl, no route, or an empty body all
  // end in the network-failure message and 0.
  if (!query.empty() && transport.Connected(query)) text = transport.GetText(query);
  if (text.empty()) {
    message(kMsgNetworkFailed);
    return 0;
  }

  // 3, 4. The entry, and whether it offers an update.
  DescriptionResult parsed = ParseUpdateDescription(text);
  // Not XML and no entry both tell the operator nothing is new; only the not-XML case is logged.
  if (parsed.error == DescriptionError::kNotXml || parsed.error == DescriptionError::kNoEntry) {
    if (parsed.error == DescriptionError::kNotXml) {
      WriteLog(0, "Update description is not XML: %s", parsed.why.c_str());
    }
    message(kMsgAlreadyUpdateToDate);
    return 0;
  }
  if (parsed.error == DescriptionError::kNone && !parsed.description->update) {
    message(kMsgAlreadyUpToDate);
    return 0;
  }
  // Any other parse error is only logged, with no message to the operator.
  if (parsed.error != DescriptionError::kNone) {
    WriteLog(0, "Update description refused: %s", parsed.why.c_str());
    return 0;
  }
  const UpdateDescription& d = *parsed.description;

  // 5. Unattended, or the operator's consent to checks at all.
  const bool unattended = d.silent;
  // A silent description makes the update unattended: no question, no announcement, and no look at
  // AutoCheckUpdate. Otherwise that setting must be exactly 1, which is also its default when
  // absent.
  if (!unattended &&
      GetPrivateProfileInt(kSectionConfig, kKeyAutoCheckUpdate, 1, OwnIniPath()) != 1) {
    return 0;
  }
  if (!EndsWithIgnoreAsciiCase(d.file_name, kInstallerSuffix)) {
    WriteLog(0, "Update installer %s is not a self-contained archive (*%s); not installed",
             d.file_name.c_str(), kInstallerSuffix);
    return 0;
  }

  // 6. Where the installer goes.
  const fs::path folder = ProgramFile("Update");
  const fs::path installer = folder / d.file_name;
  const std::string question = Question(d);
  const std::string question_caption = d.product_name + " Update";
  // Removes whatever was written, so a rejected file is never later taken as present, then logs
  // and returns 1.
  auto refuse_download = [&](const char* why) {
    std::error_code ec;
    fs::remove(installer, ec);
    WriteLog(0, "%s", kLogDownloadFailed);
    WriteLog(0, "Update installer %s: %s", d.file_name.c_str(), why);
    return 1;
  };

  // The single-run guard of a package of known size, held from here to the child's end: the
  // installer is started under it, so a second child never finds the finished installer free.
  std::optional<CUpdateGuard> guard;
  if (d.package_size != 0) {
    // 7. Known size: one child at a time.
    guard.emplace(folder);
    // Busy means another child holds the lock, and failed means the lock file could not be used;
    // in both cases nothing is downloaded.
    if (guard->state() == CUpdateGuard::State::kFailed) {
      message(kMsgOperationFailure);
      return 0;
    }
    if (guard->state() == CUpdateGuard::State::kBusy) {
      message(kMsgAnotherUpdateRunning);
      return 0;
    }
    // An installer of the right size (and digest) is reused.
    const bool present = FileSize(installer) == d.package_size && DigestMatches(d, installer);
    // Checked before any download, so the announce decision reflects the manager at the start.
    const bool manager = ManagerWindowRunning(endpoint);
    bool asked = false;
    // A missing or mismatched installer: a non-silent child asks before downloading, and asked
    // keeps the second question below from repeating.
    if (!present) {
      if (!silent) {
        if (!ui.Ask(question, question_caption)) return 1;
        asked = true;
      }
      const uint64_t bytes = Download(transport, ui, d, installer, !silent);
      // Both the transport's count and the file on disk must equal PackageSize: 1048576 bytes
      // received but a 1048000-byte file is refused and removed.
      if (bytes != d.package_size || FileSize(installer) != d.package_size) {
        return refuse_download("size differs from PackageSize");
      }
      if (!DigestMatches(d, installer)) return refuse_download("SHA-256 differs");
    }
    // 9. Announce or ask.
    if (!unattended) {
      // In check mode with the manager open, the downloaded installer stays for a later child to
      // find present, and only the menu item is added.
      if (check && manager) {
        AnnounceToManager(endpoint);
        return 1;
      }
      if (!asked && !ui.Ask(question, question_caption)) return 1;
    }
  } else {
    // 8. Unknown size: announce or ask first, then download without the guard.
    if (!unattended) {
      // Unknown size: the operator is asked, or the manager told, before any byte is fetched, and
      // no guard serialises these children.
      if (check && ManagerWindowRunning(endpoint)) {
        AnnounceToManager(endpoint);
        return 1;
      }
      if (!ui.Ask(question, question_caption)) return 1;
    }
    // Progress is visible unless unattended, whereas the known-size path hides it when silent.
    const uint64_t bytes = Download(transport, ui, d, installer, !unattended);
    // Only zero bytes counts as failure here; without a PackageSize there is no size check, only
    // the digest.
    if (bytes == 0) {
      if (!unattended) ui.Message(kMsgNetworkFailed, kUpdateCaption);
      return 0;
    }
    if (!DigestMatches(d, installer)) return refuse_download("SHA-256 differs");
  }

  // 10. The installer, not waited for.
  StartInstaller(installer, unattended, options);
  return 1;
}

}  // namespace corvane
