/*
 * Validates each incoming cloud message into a CloudEnvelope, then routes it. Login answers may
 * replace the identity's server code, and answers of type "response" are only logged. Every other
 * message has its package ids parsed and goes as a RemoteCommand first to the game handler and,
 * when that declines, to the host handler. A null context pointer skips its step, and without a
 * responder no command runs. The Answer functions build the three reply shapes, each addressed
 * back to the command's sender.
 */
#include "cloud/remote_commands.h"

#include <climits>

#include "cloud/cloud_identity.h"
#include "host/log.h"
#include "platform/ascii.h"
#include "store/package_database.h"

namespace corvane {
namespace {

constexpr char kClientNotOnline[] = "client_not_online";
constexpr char kChangeServerFromLogin[] = "Change wss server from login package";

// Only JSON integers count, so 2.0 or "2" as a version is rejected.
bool IsIntegerValue(const Json::Value& v) {
  return v.type() == Json::intValue || v.type() == Json::uintValue;
}

// data.<name> when data is an object holding a text there.
std::optional<std::string> DataText(const Json::Value& data, const char* name) {
  if (!data.isObject() || !data.isMember(name) || !data[name].isString()) return std::nullopt;
  return data[name].asString();
}

// {3, 9} gives "3,9"; an empty list gives "".
std::string JoinIds(const std::vector<int>& ids) {
  std::string out;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(ids[i]);
  }
  return out;
}

// An id without a record still keeps its slot, so {3, 9} with only 9 known gives "," followed by
// 9's name.
std::string JoinNames(const std::vector<int>& ids, CPackageDatabase* packages) {
  std::string out;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ',';
    PackageRecord record;
    if (packages && packages->GetPackage(ids[i], record) == 1) out += record.name;
  }
  return out;
}

// The cloud's answer to one of the server's own requests: logged unless it says the PC it
// was meant for is not online.
void LogResponse(const CloudEnvelope& envelope) {
  std::string text = envelope.action;
  // For example, action "download" with status "error" and message "busy" logs "download error:
  // busy"; a missing status adds nothing.
  if (envelope.status && *envelope.status != "success") text += " error";
  const Json::Value& data = envelope.data;
  if (data.isObject() && data.isMember("message")) {
    // A message member that is not text suppresses the log line entirely.
    if (!data["message"].isString()) return;
    std::string message = data["message"].asString();
    if (EqualsIgnoreAsciiCase(message, kClientNotOnline)) return;
    LogActivityText(text + ": " + message);
    return;
  }
  LogActivityText(text);
}

}  // namespace

// While reading, value is clamped at INT_MAX + 1, so it never overflows; "-2147483648" still
// reaches INT_MIN exactly and "99999999999" returns INT_MAX. A sign without digits gives 0.
int LeadingInt(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && IsAsciiSpace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int64_t value = 0;
  for (; i < text.size() && IsAsciiDigit(text[i]); ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > static_cast<int64_t>(INT_MAX) + 1) value = static_cast<int64_t>(INT_MAX) + 1;
  }
  if (negative) value = -value;
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

std::optional<CloudEnvelope> AcceptCloudEnvelope(const Json::Value& message) {
  if (!message.isObject()) return std::nullopt;
  for (const char* name : {"version", "data", "from", "target", "type", "action"}) {
    if (!message.isMember(name)) return std::nullopt;
  }
  const Json::Value& version = message["version"];
  // isInt rejects unsigned values beyond int's range before asInt reads them.
  if (!IsIntegerValue(version) || !version.isInt() || version.asInt() != 2) return std::nullopt;
  // Members the dispatcher reads as text must be texts; anything else makes it invalid.
  if (!message["action"].isString() || !message["from"].isString() || !message["type"].isString()) {
    return std::nullopt;
  }
  CloudEnvelope envelope;
  envelope.action = message["action"].asString();
  envelope.from = message["from"].asString();
  envelope.type = message["type"].asString();
  // status is optional, but when present it must be text or the whole message is ignored.
  if (message.isMember("status")) {
    if (!message["status"].isString()) return std::nullopt;
    envelope.status = message["status"].asString();
  }
  envelope.data = message["data"];
  return envelope;
}

std::optional<std::vector<int>> ParsePackageIds(const Json::Value& data) {
  std::vector<int> ids;
  // Neither case drops the message: a non-object data or a missing pkg_id gives an empty list.
  if (!data.isObject() || !data.isMember("pkg_id")) return ids;
  // One element: an integer as it is, a text by its leading digits (0 drops the message).
  auto take = [&ids](const Json::Value& v) -> bool {
    // Elements of other types (doubles, booleans, null, objects) are skipped without dropping the
    // message.
    if (IsIntegerValue(v) && v.isInt()) {
      ids.push_back(v.asInt());
    } else if (v.isString()) {
      int id = LeadingInt(v.asString());
      if (id == 0) return false;
      ids.push_back(id);
    }
    return true;
  };
  const Json::Value& pkg = data["pkg_id"];
  if (pkg.isArray()) {
    for (const Json::Value& element : pkg) {
      if (!take(element)) return std::nullopt;
    }
  } else if (!take(pkg)) {
    return std::nullopt;
  }
  return ids;
}

void DispatchCloudMessage(const Json::Value& message, const CloudDispatchContext& context) {
  std::optional<CloudEnvelope> envelope = AcceptCloudEnvelope(message);
  if (!envelope) return;

  if (EqualsIgnoreAsciiCase(envelope->action, "login")) {
    // The channel has already judged the answer; a refusal may name the café's new node.
    std::string status = envelope->status.value_or("success");
    std::optional<std::string> code = DataText(envelope->data, "license_server_code");
    if (status == "error" && code && context.identity && context.identity->SetServerCode(*code)) {
      WriteLog(0, "%s", kChangeServerFromLogin);
    }
    return;
  }

  // Compared case-sensitively, unlike the action.
  if (envelope->type == "response") {
    LogResponse(*envelope);
    return;
  }

  std::optional<std::vector<int>> ids = ParsePackageIds(envelope->data);
  if (!ids) return;

  RemoteCommand command;
  command.action = envelope->action;
  command.from = envelope->from;
  command.data = envelope->data;
  command.packages.ids = std::move(*ids);
  command.packages.id_text = JoinIds(command.packages.ids);
  command.packages.name_text = JoinNames(command.packages.ids, context.packages);

  // Without a responder no handler runs, even though the ids and names were already prepared.
  if (!context.responder) return;
  // The game handler gets the first claim; the host handler sees only actions it declined.
  if (context.games && context.games->RunGameCommand(command, *context.responder)) return;
  if (context.host) context.host->RunHostCommand(command, *context.responder);
}

// The only answer form sent with ok false.
void AnswerInvalidRequest(IWssResponder& responder, const RemoteCommand& command) {
  Json::Value data(Json::objectValue);
  data["message"] = kInvalidRequestText;
  responder.SendWssResponse(command.action, command.from, false, data);
}

void AnswerMessage(IWssResponder& responder, const RemoteCommand& command,
                   const std::string& text) {
  Json::Value data(Json::objectValue);
  data["message"] = text;
  responder.SendWssResponse(command.action, command.from, true, data);
}

void AnswerDocument(IWssResponder& responder, const RemoteCommand& command,
                    const Json::Value& data) {
  responder.SendWssResponse(command.action, command.from, true, data);
}

}  // namespace corvane
