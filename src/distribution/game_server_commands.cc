/*
 * Maps each numeric control command onto a call on the game server, by registering one lambda per
 * code on a CControlCommands registry. Each lambda captures the server by reference, returns its
 * status as a long, and writes any text answer through the reply pointer. Two helpers read
 * integers from the request text: a whole-text integer for the id-taking texts and an
 * "id|peer|instance" triple. Unregistration walks a fixed list of the same codes, so that list and
 * the Register calls must name the same commands, and unregistration must run before the server is
 * destroyed.
 */
#include "distribution/game_server_commands.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "cloud/cloud_address.h"
#include "cloud/cloud_identity.h"
#include "host/log.h"
#include "host/settings.h"
#include "platform/ini_file.h"

namespace corvane {

namespace {

// Must hold exactly the codes registered below: a code left out here would stay registered after
// UnregisterGameServerCommands, with a lambda still holding a reference to the server.
constexpr uint32_t kCommands[] = {kCmdRefresh,           kCmdTransferSummary, kCmdUpgradeUrl,
                                  kCmdGameListChanged,   kCmdSetSeeding,      kCmdTrackerStatus,
                                  kCmdSeedingStatusText, kCmdPeerCount,       kCmdPeerLine,
                                  kCmdInstanceCount,     kCmdUploadStatusText};

// A decimal integer filling the whole text (blanks around it allowed).
bool ParseWholeInt(const std::string& text, int& out) {
  const char* begin = text.c_str();
  char* end = nullptr;
  // strtol sets ERANGE on overflow but never clears errno, so a stale ERANGE from earlier code
  // would otherwise reject valid text.
  errno = 0;
  // strtol skips leading blanks itself, so "  42\t" gives 42 and true, while "42x" stops at 'x'
  // and fails the end check below.
  const long value = std::strtol(begin, &end, 10);
  // end == begin means no digits at all, as for "" or "abc". The int range check matters where
  // long is 64 bits: "3000000000" fits a long but not an int.
  if (end == begin || errno == ERANGE || value < INT_MIN || value > INT_MAX) return false;
  while (*end == ' ' || *end == '\t') ++end;
  if (*end != '\0') return false;
  out = static_cast<int>(value);
  return true;
}

// Unparsable text gives 0, so "abc" and "0" ask the server for the same id.
int IdOfText(const std::string& text) {
  int id = 0;
  return ParseWholeInt(text, id) ? id : 0;
}

// Command 11: stop (parameter 0) or resume seeding of one package, or of every downloaded
// cloud game when the value is -1.
long SetSeeding(CServiceZizaViraze& server, const ControlRequest& r) {
  // The request value is narrowed to int; -1 selects every downloaded cloud package instead of one
  // id.
  const int value = static_cast<int>(r.value);
  std::vector<int> ids;
  if (value == -1) {
    std::vector<PackageRecord> packages;
    server.Packages().ListPackages(packages);
    for (const PackageRecord& p : packages) {
      // Skips local package ids and packages with no downloaded version (local_version 0 or
      // below).
      if (!IsLocalPackageId(p.id) && p.local_version > 0) ids.push_back(p.id);
    }
  } else {
    ids.push_back(value);
  }
  // Starts at success, and any call that does not return 1 overwrites it, so the last failing
  // call's code is returned. An empty package list returns 1.
  long result = 1;
  for (int id : ids) {
    // Parameter 0 stops seeding; any other parameter resumes it.
    const int one = r.parameter == 0 ? server.StopSeeding(id) : server.ResumeSeeding(id);
    if (one != 1) result = one;
  }
  return result;
}

}  // namespace

std::string UpgradeUrl(const std::string& server_code) {
  return CloudUrl(server_code, "/api/upgrade.php");
}

// Splits at the first two '|' and lets the third part take the rest, so "5|0|1" gives 5, 0 and 1,
// while "1|2|3|4" fails because "3|4" is not a whole integer. Empty parts such as "1||3" also
// fail.
bool ParsePeerLineRequest(const std::string& text, int& id, int& peer, int& instance) {
  const size_t first = text.find('|');
  if (first == std::string::npos) return false;
  const size_t second = text.find('|', first + 1);
  if (second == std::string::npos) return false;
  return ParseWholeInt(text.substr(0, first), id) &&
         ParseWholeInt(text.substr(first + 1, second - first - 1), peer) &&
         ParseWholeInt(text.substr(second + 1), instance);
}

void RegisterGameServerCommands(CControlCommands& commands, CServiceZizaViraze& server) {
  commands.Register(kCmdRefresh, [&server](const ControlRequest&, std::string*) -> long {
    server.RequestRefresh();
    return 1;
  });
  commands.Register(kCmdTransferSummary, [&server](const ControlRequest&, std::string* reply) {
    *reply = server.EngineTotalsText();
    return 1L;
  });
  commands.Register(kCmdUpgradeUrl, [&server](const ControlRequest&, std::string* reply) {
    // An empty server code falls back to the INI value, and to the built-in default when that
    // value is not a server code.
    std::string code = server.identity().ServerCode();
    if (code.empty()) {
      code = GetPrivateProfileString(kSectionConfig, kKeyCenterServer, kDefaultCenterServer,
                                     ZizaVirazeIniPath());
      if (!IsServerCode(code)) code = kDefaultCenterServer;
    }
    *reply = UpgradeUrl(code);
    return 1L;
  });
  commands.Register(kCmdGameListChanged, [&server](const ControlRequest&, std::string*) -> long {
    // Without a cloud channel nothing is notified, but the command still reports 1.
    if (ICloudChannel* channel = server.CloudChannel()) channel->NotifyGameListChanged();
    return 1;
  });
  commands.Register(kCmdSetSeeding, [&server](const ControlRequest& r, std::string*) {
    return SetSeeding(server, r);
  });
  commands.Register(kCmdTrackerStatus, [&server](const ControlRequest&, std::string*) -> long {
    return server.TrackerRunning() ? 1 : 0;
  });
  commands.Register(kCmdSeedingStatusText, [&server](const ControlRequest& r, std::string* reply) {
    *reply = server.SeedingStatusText(IdOfText(r.text));
    return 1L;
  });
  commands.Register(kCmdPeerCount, [&server](const ControlRequest& r, std::string*) -> long {
    // Both the value and the parameter are narrowed to int before the call.
    return server.PeerCount(static_cast<int>(r.value), static_cast<int>(r.parameter));
  });
  commands.Register(kCmdPeerLine, [&server](const ControlRequest& r, std::string* reply) {
    int id = 0, peer = 0, instance = 0;
    // A text that does not hold three numbers asks for no instance: the empty peer line.
    if (!ParsePeerLineRequest(r.text, id, peer, instance)) instance = -1;
    *reply = server.PeerLine(id, peer, instance);
    return 1L;
  });
  commands.Register(kCmdInstanceCount, [&server](const ControlRequest&, std::string*) -> long {
    // A stopped server answers 0 without asking for an instance count.
    return server.Running() ? server.InstanceCount() : 0;
  });
  commands.Register(kCmdUploadStatusText, [&server](const ControlRequest& r, std::string* reply) {
    *reply = server.UploadStatusText(IdOfText(r.text));
    return 1L;
  });
}

void UnregisterGameServerCommands(CControlCommands& commands) {
  for (uint32_t command : kCommands) commands.Unregister(command);
}

}  // namespace corvane
