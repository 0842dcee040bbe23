// The control commands the game server answers (refresh, transfer summary, the upgrade URL,
// game list changed, seeding switch, tracker state, seeding and peer texts, instance count,
// upload status). Registered by the application object on the service's command registry.
#pragma once

#include <string>

#include "distribution/game_server.h"
#include "host/control_commands.h"

namespace corvane {

// `server` must outlive the registration (unregister before destroying it).
void RegisterGameServerCommands(CControlCommands& commands, CServiceZizaViraze& server);
void UnregisterGameServerCommands(CControlCommands& commands);

// The cloud's "/api/upgrade.php" URL for `server_code` (command 8).
std::string UpgradeUrl(const std::string& server_code);

// Command 20's text "id|peer|instance"; false when it does not hold three integers.
bool ParsePeerLineRequest(const std::string& text, int& id, int& peer, int& instance);

}  // namespace corvane
