// The engine reading a torrent file from the network: each input is written as a torrent and
// handed to one engine session (opened once, in a network namespace of its own with only
// loopback, so that no tracker or web seed the input names is ever reached) as a seed-only game
// against an empty folder, then removed again. Any file must be accepted or refused without a
// crash, a leak or a hang, and:
//  - a torrent the engine accepts has an info-hash that LumoraBt_GetTorrentHash reads too, as
//    40 lower-case hex digits, and the hash check takes it in any case;
//  - a torrent whose hash differs from the expected one is refused;
//  - an accepted torrent reports a status for its handle, and after its removal none;
//  - nothing appears outside the game's folder, and a seed-only game writes no file data.
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "lumora_bt.h"

namespace {

namespace fs = std::filesystem;

constexpr int32_t kPackageId = 4242;

void Check(bool holds, int line = __builtin_LINE()) {
  if (holds) return;
  std::fprintf(stderr, "property broken at %s:%d\n", __FILE__, line);
  abort();
}

int OnProgress(const BtTorrentStatus*, int32_t, int32_t) { return 1; }
void OnLog(const char*, ...) {}

// A network namespace of its own with loopback up: the only network the session can reach.
void IsolateNetwork() {
  // Unprivileged, a user namespace of its own grants the right to make the network one.
  if (::unshare(CLONE_NEWNET) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
    std::fprintf(stderr,
                 "fuzz_engine_torrent needs a network namespace of its own (root, "
                 "CAP_SYS_ADMIN or user namespaces): unshare failed: %s\n",
                 std::strerror(errno));
    std::exit(1);
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  if (fd < 0 || ::ioctl(fd, SIOCGIFFLAGS, &request) != 0) std::exit(1);
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
  if (::ioctl(fd, SIOCSIFFLAGS, &request) != 0) std::exit(1);
  ::close(fd);
}

struct Scratch {
  fs::path root, torrent, game;
};

Scratch g_scratch;
BtInstanceBlock g_block{};

void RemoveScratch() {
  if (g_block.open != 0) LumoraBt_Close(&g_block);
  std::error_code ec;
  fs::remove_all(g_scratch.root, ec);
}

bool IsHashText(const char* text) {
  if (std::strlen(text) != 40) return false;
  for (const char* c = text; *c != '\0'; ++c) {
    if (!((*c >= '0' && *c <= '9') || (*c >= 'a' && *c <= 'f'))) return false;
  }
  return true;
}

// Entries of the scratch folder other than the torrent and the game folder, and bytes written
// into the game folder.
void CheckNothingWritten() {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(g_scratch.root, ec)) {
    Check(entry.path() == g_scratch.torrent || entry.path() == g_scratch.game);
  }
  for (auto it = fs::recursive_directory_iterator(g_scratch.game, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec)) Check(fs::file_size(it->path(), ec) == 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  IsolateNetwork();
  // Each input writes a file and a folder: in memory (/dev/shm) where there is one, as on a
  // disk's file system those writes take more time than the engine's work.
  std::error_code ec;
  const fs::path parent = fs::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0
                              ? fs::path("/dev/shm")
                              : fs::temp_directory_path();
  std::string pattern = (parent / "corvane-fuzz-engine-XXXXXX").string();
  if (!mkdtemp(pattern.data())) abort();
  g_scratch = {pattern, fs::path(pattern) / "game.torrent", fs::path(pattern) / "Game"};
  std::atexit(RemoveScratch);
  BtSettings settings{};
  settings.max_active_torrents = 4;
  if (LumoraBt_Open(&g_block, 0, 0, 0, &settings, OnProgress, OnLog) != 1) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    std::ofstream out(g_scratch.torrent, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  std::error_code ec;
  fs::remove_all(g_scratch.game, ec);
  fs::create_directory(g_scratch.game, ec);
  const char* torrent = g_scratch.torrent.c_str();
  const char* game = g_scratch.game.c_str();

  char hash[LUMORA_BT_HASH_TEXT_BYTES] = {};
  const bool hashed = LumoraBt_GetTorrentHash(torrent, hash) == 1;
  if (hashed) Check(IsHashText(hash));

  char wrong[LUMORA_BT_HASH_TEXT_BYTES] = "0000000000000000000000000000000000000000";
  if (hashed && std::strcmp(hash, wrong) == 0) wrong[0] = '1';
  Check(LumoraBt_Download(&g_block, wrong, torrent, nullptr, game, kPackageId, 1, "Game", 0, 0,
                          0) == -1);

  char upper[LUMORA_BT_HASH_TEXT_BYTES] = {};
  for (size_t i = 0; hash[i] != '\0'; ++i) {
    upper[i] = static_cast<char>(hash[i] >= 'a' && hash[i] <= 'f' ? hash[i] - 'a' + 'A' : hash[i]);
  }
  const int32_t handle = LumoraBt_Download(&g_block, hashed ? upper : nullptr, torrent, nullptr,
                                           game, kPackageId, 1, "Game", 0, 0, 0);
  if (handle >= 0) {
    Check(hashed);
    BtTorrentStatus status;
    Check(LumoraBt_GetTorrentStatus(&g_block, handle, &status) == 1);
    Check(LumoraBt_Remove(&g_block, handle, LUMORA_BT_REMOVE_KEEP_NOTHING) == 1);
    Check(LumoraBt_GetTorrentStatus(&g_block, handle, &status) == 0);
  } else {
    Check(handle == -1);
  }
  CheckNothingWritten();
  return 0;
}
