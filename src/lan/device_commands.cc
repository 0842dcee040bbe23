#include "lan/device_commands.h"

#include <optional>
#include <string>

#include "lan/cash_register.h"
#include "lan/icon_extract.h"
#include "platform/ascii.h"
#include "platform/host_path.h"

namespace corvane {
namespace {

constexpr char kActionExtractIcon[] = "extract_icon";
constexpr char kActionPrintCashRegister[] = "print_cash_register";

void RunExtractIcon(const RemoteCommand& command, IWssResponder& responder) {
  const Json::Value& data = command.data;
  if (!data.isObject() || !data["file"].isString()) {
    AnswerInvalidRequest(responder, command);
    return;
  }
  Json::Value document(Json::objectValue);
  document["icon"] = Json::Value::null;
  if (auto path = HostPath(data["file"].asString())) {
    if (auto url = IconDataUrlOfFile(*path)) document["icon"] = *url;
  }
  AnswerDocument(responder, command, document);
}

}  // namespace

bool CDeviceCommands::RunHostCommand(const RemoteCommand& command, IWssResponder& responder) {
  if (EqualsIgnoreAsciiCase(command.action, kActionExtractIcon)) {
    RunExtractIcon(command, responder);
    return true;
  }
  if (EqualsIgnoreAsciiCase(command.action, kActionPrintCashRegister)) {
    RunPrintCashRegister(command, responder);
    return true;
  }
  return false;
}

}  // namespace corvane
