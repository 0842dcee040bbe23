// The values the server reads out of the menu script, a JavaScript file made by the cloud:
//
//   // anything
//   var theCafe = {"id": 1001, "ovela_js_update_time": 1700000001};
//   var theGames = [{"pkg_id": 7, "pkg_update_time": 5}, ...];
//   ...
//
// A variable is found by its declaration ("var theCafe") followed by a character that cannot
// continue the name, then optional blanks, "=", optional blanks and the opening character of
// the expected kind ("{" or "["). One JSON value is parsed from there; whatever follows it is
// ignored. A declaration that is not followed so (a number, a call) counts as missing, so a
// later variable's value is never taken for it.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

// Longest menu script read; a larger one counts as unreadable.
inline constexpr size_t kMaxMenuScriptBytes = 16 * 1024 * 1024;

enum class ScriptValueKind { kObject, kArray };

// The value of `var <name>` when it is declared as described above and parses as one JSON value
// of `kind` (depth-limited); nullopt otherwise.
std::optional<Json::Value> FindScriptValue(std::string_view script, std::string_view name,
                                           ScriptValueKind kind);

// A member read as an integer: JSON integers as they are, reals truncated (within range),
// decimal texts ("123", "-4") by their value; anything else, and an absent member, is 0.
int64_t JsonInteger(const Json::Value& value);
int64_t MemberInteger(const Json::Value& object, const char* name);

// A member read as text: strings as they are; absent or not a string: nullopt.
std::optional<std::string> MemberText(const Json::Value& object, const char* name);

}  // namespace corvane
