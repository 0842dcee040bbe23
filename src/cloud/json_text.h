// The compact JSON text the cloud is sent: no blanks, members in name order (the writer sorts
// them), UTF-8 kept as it is.
#pragma once

#include <json/json.h>

#include <string>

namespace corvane {

// The compact text, without a line end (one WebSocket message holds it plus "\n").
std::string CompactJson(const Json::Value& value);
// The compact text followed by "\n", as the REST reports are posted.
std::string CompactJsonLine(const Json::Value& value);

}  // namespace corvane
