/*
 * Serialises a JSON value compactly, with no indentation or comments and UTF-8 written as it is;
 * the line form appends "\n".
 */
#include "cloud/json_text.h"

namespace corvane {

std::string CompactJson(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  builder["commentStyle"] = "None";
  return Json::writeString(builder, value);
}

std::string CompactJsonLine(const Json::Value& value) { return CompactJson(value) + "\n"; }

}  // namespace corvane
