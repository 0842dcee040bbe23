/*
 * Builds the texts the channel sends to the relay and reads values out of the messages it
 * receives. The login and VNC relay texts are put together by hand around fixed text. Only the sid
 * goes through the JSON writer. The request and response envelopes are built as Json::Value
 * objects and written with CompactJson. ParseJsonMessage turns a received frame into a value or
 * nullopt. WssTextOf and WssIntOf then read its members, falling back for absent or wrong-typed
 * ones, so a caller gets a plain string or integer whatever the member holds.
 */
#include "cloud/wss_messages.h"

#include <json/reader.h>
#include <json/writer.h>

#include <cstdint>
#include <exception>
#include <memory>

#include "cloud/json_text.h"

namespace corvane {
namespace {

// Null, {} and [] count as empty. A non-empty object or array, or any scalar (0, "" or false
// included), is kept as data.
bool IsEmptyData(const Json::Value& data) {
  return data.isNull() || ((data.isObject() || data.isArray()) && data.empty());
}

// The result includes the surrounding quotes: the sid a"b comes back as "a\"b". This is why the
// login text puts no quotes of its own around the sid.
std::string JsonEscaped(const std::string& text) {
  // The writer quotes and escapes a string value; its output is the JSON string literal.
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, Json::Value(text));
}

}  // namespace

std::optional<Json::Value> ParseJsonMessage(std::string_view text) {
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  // Nesting deeper than 256 levels is refused rather than parsed, as the catch below handles.
  builder["stackLimit"] = 256;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  try {
    if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors))
      return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;  // the reader throws when the nesting limit is passed
  }
  return value;
}

// The id and t are written as quoted decimal strings: ovela_id 42 gives "ovela_id":"42".
std::string WssLoginText(int ovela_id, int t, const std::string& sid) {
  return "{\"action\":\"login\", \"version\" : 2, \"from\": \"server\", \"target\": "
         "\"wss-server\", \"type\": \"request\", \"data\": {\"ovela_id\":\"" +
         std::to_string(ovela_id) + "\", \"t\":\"" + std::to_string(t) +
         "\", \"sid\":" + JsonEscaped(sid) + "}}";
}

std::string WssVncRelayText(const std::string& base64) {
  return "{\"action\":\"send_to_vnc\", \"version\" : 2, \"from\": \"server\", \"target\": "
         "\"wss-server\", \"type\": \"request\", \"data\": {\"vnc_data\":\"" +
         base64 + "\"}}";
}

std::string WssRequestText(const std::string& action, const std::string& target,
                           const Json::Value& data) {
  Json::Value m(Json::objectValue);
  m["action"] = action;
  m["from"] = "server";
  // Example: action "ping", empty target and data {} give a request with target "wss-server" and
  // "data": null.
  m["target"] = target.empty() ? "wss-server" : target;
  m["type"] = "request";
  m["version"] = 2;
  m["data"] = IsEmptyData(data) ? Json::Value() : data;
  return CompactJson(m) + "\n";
}

std::string WssResponseText(const std::string& action, const std::string& target, bool ok,
                            const Json::Value& data) {
  Json::Value m(Json::objectValue);
  m["action"] = action;
  m["from"] = "server";
  m["target"] = target.empty() ? "wss-server" : target;
  m["type"] = "response";
  m["version"] = 2;
  m["status"] = ok ? "success" : "error";
  // Example: ok false with data [] gives "status":"error" and data {"message":"Invalid request"}.
  // Non-empty data is sent unchanged and no message is added.
  if (IsEmptyData(data)) {
    m["data"]["message"] = ok ? "OK" : "Invalid request";
  } else {
    m["data"] = data;
  }
  return CompactJson(m) + "\n";
}

std::string WssTextOf(const Json::Value& object, const char* name) {
  if (!object.isObject()) return "";
  // A missing member reads as null here and so yields "", as does a number or a bool.
  const Json::Value& v = object[name];
  return v.isString() ? v.asString() : "";
}

// Examples: 7 gives 7, 3.9 gives 3, true gives 1, the string "5" gives `missing`. An unsigned
// value above INT64_MAX is clamped to INT64_MAX.
int64_t WssIntOf(const Json::Value& object, const char* name, int64_t missing) {
  if (!object.isObject() || !object.isMember(name)) return missing;
  const Json::Value& v = object[name];
  if (v.isInt64()) return v.asInt64();
  if (v.isUInt64()) return INT64_MAX;
  if (v.isDouble()) return static_cast<int64_t>(v.asDouble());
  if (v.isBool()) return v.asBool() ? 1 : 0;
  return missing;
}

}  // namespace corvane
