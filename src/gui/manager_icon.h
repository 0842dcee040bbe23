// The manager's icon: drawn in code (no image files to ship), used for the window and the
// notification area, and written as a PNG beside the executable for the desktop entry.
#pragma once

#include <QIcon>
#include <QImage>
#include <filesystem>

namespace corvane {

// The icon at `size` pixels square. Needs only QtGui (no display).
QImage ManagerIconImage(int size);
// The icon at the sizes the desktop asks for (16 to 256).
QIcon ManagerIcon();
// Writes the 256-pixel icon as PNG to `file` (through a temporary file). False on failure.
bool WriteManagerIcon(const std::filesystem::path& file);

}  // namespace corvane
