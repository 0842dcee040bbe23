// A stand-in for a person's desktop session: a copy of sleep under a name of our choosing, with
// the environment given, owned by a regular user, as the session lookup wants it. Under root
// that is a uid of the tests' own (kSessionTestUid, no account: its programs start in "/"), so
// files the session's programs read or write must be open to others; otherwise this process's
// own user, when it is a regular one. Killed at the end of the test.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.h"

namespace corvane::testing {

inline constexpr uid_t kSessionTestUid = 54321;
// That user as credentials to start a process with (root may start processes as anyone).
const SpawnCredentials& SessionTestOwner();

class FakeSession {
 public:
  // `credentials` null: the default owner above.
  FakeSession(const std::filesystem::path& folder, const std::string& name,
              const std::vector<std::string>& environment,
              const SpawnCredentials* credentials = nullptr);
  ~FakeSession();
  FakeSession(const FakeSession&) = delete;
  FakeSession& operator=(const FakeSession&) = delete;

  pid_t pid() const { return pid_; }

  // The default owner's ids, and whether a session of it can be made here at all (false for a
  // test run by a system account other than root).
  static uid_t OwnerUid();
  static gid_t OwnerGid();
  static bool Possible();
  // The folder the session's programs start in when none is given: the owner's home, or "/".
  static std::filesystem::path OwnerHome();

 private:
  pid_t pid_ = -1;
};

// A process name unique to this test run, `stem` plus digits of the pid: at most 15 bytes as
// the kernel keeps them when `stem` has at most 10.
std::string UniqueSessionName(const std::string& stem);

}  // namespace corvane::testing
