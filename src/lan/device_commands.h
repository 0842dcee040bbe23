// The cloud console's commands for devices of the café: extract_icon (a program's icon as a
// PNG data URL) and print_cash_register (see cash_register.h). Other actions are left to the
// next handler (RunHostCommand returns false).
//
// extract_icon: data.file (text, a logical Windows path such as "E:\Games\Dota\dota.exe",
// mapped through the drive map like every path of the cloud) -> document
// {"icon": "data:image/png;base64,..." or null}. Null when the path cannot be mapped, the file
// is missing, or it holds no icon (non-PE files, shortcuts).
//
// Stateless: settings are read on each command, so one object serves any thread.
#pragma once

#include "cloud/remote_commands.h"

namespace corvane {

class CDeviceCommands : public IHostCommandHandler {
 public:
  CDeviceCommands() = default;
  bool RunHostCommand(const RemoteCommand& command, IWssResponder& responder) override;
};

}  // namespace corvane
