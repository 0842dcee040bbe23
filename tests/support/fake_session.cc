#include "support/fake_session.h"

#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <system_error>

#include "platform/session_user.h"

namespace corvane::testing {

namespace fs = std::filesystem;

const SpawnCredentials& SessionTestOwner() {
  static const SpawnCredentials owner{kSessionTestUid, kSessionTestUid, {}};
  return owner;
}

// Without root the constructor sets no credentials, so the session runs as this process's own
// user, and these functions report that user.
uid_t FakeSession::OwnerUid() { return geteuid() == 0 ? kSessionTestUid : getuid(); }
gid_t FakeSession::OwnerGid() { return geteuid() == 0 ? kSessionTestUid : getgid(); }
bool FakeSession::Possible() { return RegularUserUids().Contains(OwnerUid()); }

fs::path FakeSession::OwnerHome() {
  const passwd* entry = getpwuid(OwnerUid());
  std::error_code ec;
  // A missing passwd entry, a null home field or a home that is not a directory falls back to "/".
  // Passing ec keeps is_directory and canonical from throwing.
  if (entry == nullptr || entry->pw_dir == nullptr || !fs::is_directory(entry->pw_dir, ec)) {
    return "/";
  }
  return fs::canonical(entry->pw_dir, ec);
}

FakeSession::FakeSession(const fs::path& folder, const std::string& name,
                         const std::vector<std::string>& environment,
                         const SpawnCredentials* credentials) {
  const fs::path exe = folder / name;
  // overwrite_existing lets a name be reused within one folder. The permissions below let a
  // session owned by another uid read and run the copy.
  fs::copy_file("/bin/sleep", exe, fs::copy_options::overwrite_existing);
  fs::permissions(exe, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  SpawnOptions options;
  options.working_folder = "/";
  options.environment = &environment;
  if (credentials != nullptr) {
    options.credentials = credentials;
  } else if (geteuid() == 0) {
    options.credentials = &SessionTestOwner();
  }
  // The argument 600 keeps the process alive well beyond a test. A failed spawn leaves pid_ at -1,
  // which the destructor skips.
  const SpawnResult r = SpawnArgv({exe.string(), "600"}, options);
  pid_ = r.started ? r.pid : -1;
}

FakeSession::~FakeSession() {
  if (pid_ > 0) {
    // waitpid reaps the killed child so that it does not linger as a zombie.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

std::string UniqueSessionName(const std::string& stem) {
  // Example: stem "sess" with pid 1234567 gives "sess34567", because the remainder has at most
  // five digits.
  return stem + std::to_string(getpid() % 100000);
}

}  // namespace corvane::testing
