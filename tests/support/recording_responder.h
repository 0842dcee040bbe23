// An IWssResponder that keeps every answer a command sends, in order, for the tests of the
// cloud's remote commands to read back.
#pragma once

#include <string>
#include <vector>

#include "cloud/remote_commands.h"

namespace corvane::testing {

struct Answer {
  std::string action, target;
  bool ok;
  Json::Value data;
};

class RecordingResponder : public IWssResponder {
 public:
  int SendWssResponse(const std::string& action, const std::string& target, bool ok,
                      const Json::Value& data) override {
    answers.push_back({action, target, ok, data});
    return 1;
  }
  std::vector<Answer> answers;
};

}  // namespace corvane::testing
