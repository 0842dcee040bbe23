// Small encodings the stand-in's answers need: Base64, MD5, gzip, XML and JSON text.
#pragma once

#include <json/json.h>

#include <optional>
#include <string>
#include <string_view>

namespace corvane::standin {

std::string Base64Encode(std::string_view bytes);
// Standard alphabet; padding optional; nullopt on any other character.
std::optional<std::string> Base64Decode(std::string_view text);
std::string Md5Raw(std::string_view bytes);  // 16 bytes
std::string Gzip(std::string_view bytes);
std::string XmlEscape(std::string_view text);
// Compact JSON text, members as stored (jsoncpp keeps them in name order).
std::string JsonText(const Json::Value& value);
std::optional<Json::Value> ParseJson(std::string_view text);

}  // namespace corvane::standin
