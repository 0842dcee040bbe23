# Third-party packages, all from Debian (scripts/install-deps installs them).
find_package(Threads REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(pugixml REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(JSONCPP REQUIRED IMPORTED_TARGET jsoncpp)
find_package(Boost 1.74 REQUIRED)
# The BT engine (libLumoraBt.so), the client tool and their tests are always built. Found through
# pkg-config so the flags match how Debian built the library: its CMake package would add
# TORRENT_USE_ASSERTS to Debug builds, which changes libtorrent's class layouts.
pkg_check_modules(LIBTORRENT REQUIRED IMPORTED_TARGET libtorrent-rasterbar)
find_package(Qt6 QUIET COMPONENTS Core Gui Widgets)
find_package(GTest REQUIRED)
find_package(benchmark QUIET)
