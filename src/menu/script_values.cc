/*
 * Reads JSON values out of the cloud's menu script, and members out of those values.
 * FindValueStart locates the opening character after the declaration, and FindScriptValue parses a
 * single value from there. The member readers turn absent or odd-typed members into 0 or nullopt,
 * so callers see a missing field and a malformed one alike.
 */
#include "menu/script_values.h"

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <memory>

#include "platform/ascii.h"

namespace corvane {
namespace {

// Nesting the cloud's documents never come near; deeper input is refused, not recursed into.
constexpr int kMaxJsonDepth = 64;

// '$' counts too, as JavaScript names may contain it.
bool IsNameChar(char c) { return IsAsciiAlnum(c) || c == '_' || c == '$'; }

// Offset of the value's opening character, or npos.
size_t FindValueStart(std::string_view script, std::string_view name, char open) {
  const std::string declaration = "var " + std::string(name);
  size_t from = 0;
  for (;;) {
    const size_t at = script.find(declaration, from);
    if (at == std::string_view::npos) return at;
    size_t i = at + declaration.size();
    from = at + 1;
    // Looking for theCafe, "var theCafeNews" continues the name with 'N' and is passed over; the
    // search resumes one character later.
    if (i < script.size() && IsNameChar(script[i])) continue;  // "var theCafeNews"
    while (i < script.size() && IsAsciiSpace(script[i])) ++i;
    // A matching declaration not followed by '=' and the opening character ends the search: no
    // later declaration is tried.
    if (i >= script.size() || script[i] != '=') return std::string_view::npos;
    ++i;
    while (i < script.size() && IsAsciiSpace(script[i])) ++i;
    if (i >= script.size() || script[i] != open) return std::string_view::npos;
    return i;
  }
}

}  // namespace

std::optional<Json::Value> FindScriptValue(std::string_view script, std::string_view name,
                                           ScriptValueKind kind) {
  const char open = kind == ScriptValueKind::kObject ? '{' : '[';
  const size_t start = FindValueStart(script, name, open);
  if (start == std::string_view::npos) return std::nullopt;
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  builder["failIfExtra"] = false;  // the rest of the script follows the value
  builder["stackLimit"] = kMaxJsonDepth;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  try {
    if (!reader->parse(script.data() + start, script.data() + script.size(), &value, &errors)) {
      return std::nullopt;
    }
  } catch (const Json::Exception&) {
    return std::nullopt;  // the reader throws past its depth limit instead of failing
  }
  if (kind == ScriptValueKind::kObject ? !value.isObject() : !value.isArray()) return std::nullopt;
  return value;
}

int64_t JsonInteger(const Json::Value& value) {
  if (value.isInt64()) return value.asInt64();
  // Only values above int64's maximum get here, since isInt64 came first; they saturate.
  if (value.isUInt64()) return std::numeric_limits<int64_t>::max();
  if (value.isDouble()) {
    const double d = value.asDouble();
    // The bounds lie inside int64's range, so the cast cannot overflow: 3.9 gives 3, -3.9 gives
    // -3, 1e19 gives 0.
    if (d >= -9.2e18 && d <= 9.2e18) return static_cast<int64_t>(d);
    return 0;
  }
  if (value.isString()) {
    const std::string text = value.asString();
    if (text.empty()) return 0;
    errno = 0;
    char* end = nullptr;
    const long long n = std::strtoll(text.c_str(), &end, 10);
    // Trailing text ("12a") and out-of-range values (ERANGE) give 0; strtoll still skips leading
    // whitespace, so " 12" gives 12.
    if (errno != 0 || end == text.c_str() || *end != '\0') return 0;
    return n;
  }
  return 0;
}

int64_t MemberInteger(const Json::Value& object, const char* name) {
  if (!object.isObject()) return 0;
  const Json::Value* member = object.find(name, name + std::char_traits<char>::length(name));
  return member ? JsonInteger(*member) : 0;
}

std::optional<std::string> MemberText(const Json::Value& object, const char* name) {
  if (!object.isObject()) return std::nullopt;
  const Json::Value* member = object.find(name, name + std::char_traits<char>::length(name));
  if (!member || !member->isString()) return std::nullopt;
  return member->asString();
}

}  // namespace corvane
