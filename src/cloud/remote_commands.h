// The dispatcher of the cloud's commands: every message the WebSocket channel passes on lands
// in DispatchCloudMessage, which checks the envelope, takes care of the login answer and the
// answers to the server's own requests, reads the package ids, and hands the command to the
// handler of its action.
//
// Accepted envelope (anything else is ignored without an answer or a log line):
//
//   {"action": text, "version": 2, "from": text, "target": any, "type": any, "data": any}
//
// all six members present, "version" the integer 2, "action" and "from" texts. Action names are
// compared ASCII case-insensitively. data.pkg_id may be an integer, a text (leading decimal
// digits; a text that reads as 0 drops the whole message) or an array of both (other elements
// skipped); a data that is not an object, or has no pkg_id, gives no ids.
//
// The game commands live with the game server (distribution/), the commands acting on the host
// and its devices with the LAN layer; both are reached through the interfaces below, so this
// layer includes neither. An action that no handler takes is ignored.
#pragma once

#include <json/value.h>

#include <optional>
#include <string>
#include <vector>

namespace corvane {

class CCloudIdentity;
class CPackageDatabase;

// Where the answers go (the WebSocket client).
class IWssResponder {
 public:
  virtual ~IWssResponder() = default;
  virtual int SendWssResponse(const std::string& action, const std::string& target, bool ok,
                              const Json::Value& data) = 0;
};

// The package ids of a command with the texts the answers and log lines use.
struct PackageIdList {
  std::vector<int> ids;   // in the given order, duplicates kept
  std::string id_text;    // the ids in decimal joined by ","
  std::string name_text;  // each id's package name ("" without a package) joined by ","
};

// One accepted command as the handlers see it.
struct RemoteCommand {
  std::string action;  // as received
  std::string from;    // the answers' target
  Json::Value data;
  PackageIdList packages;
};

// The game commands (download, repair, queue control, deletion, seeding, refresh, uploads,
// status queries).
class IRemoteCommandHandler {
 public:
  virtual ~IRemoteCommandHandler() = default;
  // Runs `command` and answers through `responder`; false when the action is not a game
  // command (nothing was done).
  virtual bool RunGameCommand(const RemoteCommand& command, IWssResponder& responder) = 0;
};

// The commands that act on the host machine and its devices (programs, wake-on-LAN, folder
// listings, icons, smart devices, cash register, remote desktop).
class IHostCommandHandler {
 public:
  virtual ~IHostCommandHandler() = default;
  virtual bool RunHostCommand(const RemoteCommand& command, IWssResponder& responder) = 0;
};

// What the dispatcher works with; each pointer may be null (that part is then skipped).
struct CloudDispatchContext {
  CCloudIdentity* identity = nullptr;    // the login answer may move the café to a new node
  CPackageDatabase* packages = nullptr;  // the names of the ids
  IWssResponder* responder = nullptr;
  IRemoteCommandHandler* games = nullptr;
  IHostCommandHandler* host = nullptr;
};

// The envelope of an accepted message, or nullopt when it must be ignored.
struct CloudEnvelope {
  std::string action;
  std::string from;
  std::string type;                   // "" when not a text
  std::optional<std::string> status;  // present only when "status" is there (text or not)
  Json::Value data;
};
std::optional<CloudEnvelope> AcceptCloudEnvelope(const Json::Value& message);

// The ids of data.pkg_id in the given order; nullopt when a text reads as 0 (the message is
// dropped).
std::optional<std::vector<int>> ParsePackageIds(const Json::Value& data);
// Leading decimal digits after optional blanks and a sign, saturated to the int range; 0 when
// there are none.
int LeadingInt(const std::string& text);

// Handles one message of the channel (see the top of this file).
void DispatchCloudMessage(const Json::Value& message, const CloudDispatchContext& context);

// The answer forms every command uses.
void AnswerInvalidRequest(IWssResponder& responder, const RemoteCommand& command);
void AnswerMessage(IWssResponder& responder, const RemoteCommand& command, const std::string& text);
void AnswerDocument(IWssResponder& responder, const RemoteCommand& command,
                    const Json::Value& data);

inline constexpr char kInvalidRequestText[] = "Invalid request";

}  // namespace corvane
