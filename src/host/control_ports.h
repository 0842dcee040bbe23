// The loopback ports of the control channel, shared by the service, which listens on the first
// free one, and the manager and command tool, which try them in order.
//
// [Control] FirstPort (default 8001) and PortCount (default 20) in the program's own INI move
// them, so that a second installation or a test run on the same machine never meets the
// installed service.
#pragma once

#include <vector>

namespace corvane {

inline constexpr char kSectionControl[] = "Control";
inline constexpr char kKeyControlFirstPort[] = "FirstPort";
inline constexpr char kKeyControlPortCount[] = "PortCount";

// The ports in the order they are tried; never empty.
std::vector<int> ConfiguredControlPorts();

}  // namespace corvane
