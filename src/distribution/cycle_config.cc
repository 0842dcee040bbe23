// Placeholder until the configuration reader lands.
#include "distribution/cycle_config.h"

namespace corvane {

BtSettings DefaultBtSettings() { return BtSettings{}; }
void ReadCycleConfig(const pugi::xml_node&, CycleConfig&) {}
std::vector<std::string> ParseTrackerList(const std::string&, bool*) { return {}; }
UpdateWindow ParseUpdateWindow(const std::string&) { return {}; }
bool UpdateAllowedAt(const UpdateWindow&, int, int) { return true; }
int ParseConfigInt(const std::string&) { return 0; }

}  // namespace corvane
