/*
 * Reads the first control port and the port count from the program's own INI, falls back to the
 * defaults for an out-of-range first port, and returns the consecutive ports.
 */
#include "host/control_ports.h"

#include <algorithm>

#include "host/control_wire.h"
#include "host/settings.h"
#include "platform/ini_file.h"

namespace corvane {

std::vector<int> ConfiguredControlPorts() {
  const auto ini = OwnIniPath();
  int first = GetPrivateProfileInt(kSectionControl, kKeyControlFirstPort, kControlFirstPort, ini);
  int count = GetPrivateProfileInt(kSectionControl, kKeyControlPortCount, kControlPortCount, ini);
  if (first < 1 || first > 65535) first = kControlFirstPort;
  // Keeps the last port at 65535 or below: first 65530 with count 20 gives 6 ports (65530 to
  // 65535), and a count of 0 gives 1.
  count = std::clamp(count, 1, 65536 - first);
  std::vector<int> ports;
  ports.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) ports.push_back(first + i);
  return ports;
}

}  // namespace corvane
