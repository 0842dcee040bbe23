// Loads libLumoraBt.so by absolute path and resolves every export of the engine contract.
// The bridge of the server, the client tool and the tests load the engine this way: never
// through a library search path, so a planted library of the same name is never picked up.
// The object owns the dlopen handle; the function pointers are valid while it lives.
#ifndef CORVANE_ENGINE_LUMORA_BT_LIBRARY_H_
#define CORVANE_ENGINE_LUMORA_BT_LIBRARY_H_

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "lumora_bt.h"

namespace corvane {

class CLumoraBtLibrary {
 public:
  CLumoraBtLibrary() = default;
  ~CLumoraBtLibrary() { Unload(); }
  CLumoraBtLibrary(const CLumoraBtLibrary&) = delete;
  CLumoraBtLibrary& operator=(const CLumoraBtLibrary&) = delete;

  // `path` must be absolute. On failure every pointer stays null and error() says why.
  bool Load(const std::string& path) {
    Unload();
    if (path.empty() || path[0] != '/') {
      error_ = "not an absolute path: " + path;
      return false;
    }
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
      const char* text = dlerror();
      error_ = text != nullptr ? text : "dlopen failed";
      return false;
    }
    bool ok =
        Resolve(Open, "LumoraBt_Open") && Resolve(ChangeSettings, "LumoraBt_ChangeSettings") &&
        Resolve(Close, "LumoraBt_Close") && Resolve(Download, "LumoraBt_Download") &&
        Resolve(Remove, "LumoraBt_Remove") &&
        Resolve(AnnounceTracker, "LumoraBt_AnnounceTracker") &&
        Resolve(GetTorrentStatus, "LumoraBt_GetTorrentStatus") &&
        Resolve(GetPeerStatus, "LumoraBt_GetPeerStatus") &&
        Resolve(GetBtStatusValue, "LumoraBt_GetBtStatusValue") && Resolve(Make, "LumoraBt_Make") &&
        Resolve(GetTorrentHash, "LumoraBt_GetTorrentHash") &&
        Resolve(File_Changed, "LumoraBt_File_Changed");
    if (!ok) Unload(/*keep_error=*/true);
    return ok;
  }

  bool loaded() const { return handle_ != nullptr; }
  const std::string& error() const { return error_; }

  LumoraBt_Open_Fn Open = nullptr;
  LumoraBt_ChangeSettings_Fn ChangeSettings = nullptr;
  LumoraBt_Close_Fn Close = nullptr;
  LumoraBt_Download_Fn Download = nullptr;
  LumoraBt_Remove_Fn Remove = nullptr;
  LumoraBt_AnnounceTracker_Fn AnnounceTracker = nullptr;
  LumoraBt_GetTorrentStatus_Fn GetTorrentStatus = nullptr;
  LumoraBt_GetPeerStatus_Fn GetPeerStatus = nullptr;
  LumoraBt_GetBtStatusValue_Fn GetBtStatusValue = nullptr;
  LumoraBt_Make_Fn Make = nullptr;
  LumoraBt_GetTorrentHash_Fn GetTorrentHash = nullptr;
  LumoraBt_File_Changed_Fn File_Changed = nullptr;

 private:
  template <typename Fn>
  bool Resolve(Fn& target, const char* name) {
    target = reinterpret_cast<Fn>(dlsym(handle_, name));
    if (target == nullptr) error_ = std::string("missing export ") + name;
    return target != nullptr;
  }

  void Unload(bool keep_error = false) {
    Open = nullptr;
    ChangeSettings = nullptr;
    Close = nullptr;
    Download = nullptr;
    Remove = nullptr;
    AnnounceTracker = nullptr;
    GetTorrentStatus = nullptr;
    GetPeerStatus = nullptr;
    GetBtStatusValue = nullptr;
    Make = nullptr;
    GetTorrentHash = nullptr;
    File_Changed = nullptr;
    if (handle_ != nullptr) dlclose(handle_);
    handle_ = nullptr;
    if (!keep_error) error_.clear();
  }

  void* handle_ = nullptr;
  std::string error_;
};

// The message written when the engine cannot be loaded; the program then exits with code 1.
inline constexpr const char kLumoraBtLoadFailed[] = "Load [%s] failed, program will exit.";

// `<program_folder>/libLumoraBt.so`, the one place the engine is loaded from.
inline std::string LumoraBtLibraryPath(const std::string& program_folder) {
  std::string path = program_folder;
  if (!path.empty() && path.back() != '/') path += '/';
  path += LUMORA_BT_LIBRARY_FILE;
  return path;
}

// Loads `<program_folder>/libLumoraBt.so` into `library`. When that fails, hands the formatted
// message and the loader's reason to `report` and ends the process with exit code 1 (for a
// program whose main thread loads it, such as the client tool; the service fails its start and
// stops in order instead).
inline void LoadLumoraBtOrExit(
    CLumoraBtLibrary& library, const std::string& program_folder,
    const std::function<void(const std::string& message, const std::string& reason)>& report) {
  const std::string path = LumoraBtLibraryPath(program_folder);
  if (library.Load(path)) return;
  char text[1024];
  std::snprintf(text, sizeof(text), kLumoraBtLoadFailed, path.c_str());
  if (report) report(text, library.error());
  std::exit(1);
}

}  // namespace corvane

#endif  // CORVANE_ENGINE_LUMORA_BT_LIBRARY_H_
