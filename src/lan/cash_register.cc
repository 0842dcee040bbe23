#include "lan/cash_register.h"

#include <dlfcn.h>

#include <algorithm>
#include <cwchar>

#include "cloud/http_client.h"
#include "host/log.h"
#include "host/settings.h"
#include "platform/ascii.h"
#include "platform/ini_file.h"
#include "platform/protected_data.h"
#include "platform/utf16.h"

namespace corvane {
namespace {

constexpr char kDeviceAtol[] = "atol";
constexpr char kDeviceKkm[] = "kkm";
constexpr char kTargetWeb[] = "web";
constexpr char kEmptyTaskText[] = "json command cannot be empty";
constexpr char kLibraryMissingText[] = "fptr10.dll not exists, please contact support";
constexpr char kLibraryBadText[] = "fptr10.dll is bad, please contact support";
constexpr char kNotOpenText[] = "ATOL printer is not open or not connected";
constexpr char kShiftClosedText[] = "ATOL printer session expired or closed";
constexpr char kKkmUnreachableText[] = "cannot connect to kkm server";
constexpr char kShiftStatusTask[] = "{\"type\": \"getShiftStatus\"}";
constexpr char kCloseShiftTask[] = "{\"type\": \"closeShift\"}";
constexpr char kOpenShiftTask[] = "{\"type\": \"openShift\"}";
constexpr char kShiftOpened[] = "opened";
// Values are read as through a 100-character buffer; the protected password is longer.
constexpr size_t kSettingChars = 99;
constexpr size_t kProtectedChars = 4095;

// The protected form: upper-case hex of version, nonce, ciphertext (at least a terminator in
// UTF-16) and tag. A clear password of that shape is not told apart.
bool LooksProtected(const std::string& text) {
  constexpr size_t kShortest = 2 * (1 + 12 + 2 + 16);
  if (text.size() < kShortest || text.size() % 2 != 0) return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}

// The driver's C interface as this program calls it: an opaque handle made by create and
// released by destroy; wide strings are wchar_t (32-bit here); calls return 0 on success.
using AtolHandle = void*;
using CreateFn = int (*)(AtolHandle*);
using DestroyFn = int (*)(AtolHandle*);
using SetParamStrFn = void (*)(AtolHandle, int, const wchar_t*);
using GetParamStrFn = int (*)(AtolHandle, int, wchar_t*, int);
using HandleFn = int (*)(AtolHandle);

// The loaded library with its eight functions; unloaded when it goes.
class AtolLibrary {
 public:
  ~AtolLibrary() {
    if (module_ != nullptr) dlclose(module_);
  }
  AtolLibrary() = default;
  AtolLibrary(const AtolLibrary&) = delete;
  AtolLibrary& operator=(const AtolLibrary&) = delete;

  bool Load(const std::string& path) {
    if (path.empty() || path[0] != '/') return false;
    module_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    return module_ != nullptr;
  }
  bool Resolve() {
    return Get(create, "libfptr_create") && Get(destroy, "libfptr_destroy") &&
           Get(set_param_str, "libfptr_set_param_str") &&
           Get(get_param_str, "libfptr_get_param_str") && Get(open, "libfptr_open") &&
           Get(close, "libfptr_close") && Get(is_opened, "libfptr_is_opened") &&
           Get(process_json, "libfptr_process_json");
  }

  CreateFn create = nullptr;
  DestroyFn destroy = nullptr;
  SetParamStrFn set_param_str = nullptr;
  GetParamStrFn get_param_str = nullptr;
  HandleFn open = nullptr;
  HandleFn close = nullptr;
  HandleFn is_opened = nullptr;
  HandleFn process_json = nullptr;

 private:
  template <typename Fn>
  bool Get(Fn& fn, const char* name) {
    fn = reinterpret_cast<Fn>(dlsym(module_, name));
    return fn != nullptr;
  }
  void* module_ = nullptr;
};

// One task through the driver: parameter in, process, the same parameter out.
std::string RunJson(const AtolLibrary& lib, AtolHandle handle, const std::string& task) {
  const std::wstring wide = Utf8ToWide(task);
  lib.set_param_str(handle, kAtolJsonParam, wide.c_str());
  lib.process_json(handle);
  std::wstring result(kAtolResultChars, L'\0');
  lib.get_param_str(handle, kAtolJsonParam, result.data(), kAtolResultChars);
  result.back() = L'\0';  // whatever the driver did, the text ends inside the buffer
  result.resize(std::wcslen(result.c_str()));
  return WideToUtf8(result);
}

bool ShiftOpened(const std::string& status) {
  return status.find(kShiftOpened) != std::string::npos;
}

// Opens the register, makes sure a shift is open, and runs the task.
CashRegisterResult RunOpenedTask(const AtolLibrary& lib, AtolHandle handle,
                                 const std::string& task) {
  lib.open(handle);
  if (lib.is_opened(handle) == 0) return {false, kNotOpenText};
  std::string status = RunJson(lib, handle, kShiftStatusTask);
  WriteLog(1, "[ATOL] getShiftStatus: %s", status.c_str());
  if (!ShiftOpened(status)) {
    RunJson(lib, handle, kCloseShiftTask);
    WriteLog(1, "[ATOL] closeShift");
    RunJson(lib, handle, kOpenShiftTask);
    WriteLog(1, "[ATOL] openShift");
    status = RunJson(lib, handle, kShiftStatusTask);
    WriteLog(1, "[ATOL] getShiftStatus again: %s", status.c_str());
  }
  if (!ShiftOpened(status)) return {false, kShiftClosedText};
  const std::string response = RunJson(lib, handle, task);
  WriteLog(1, "ATOL printer response: %s", response.c_str());
  return {true, response};
}

void Answer(IWssResponder& responder, const RemoteCommand& command, const Json::Value& order_id,
            const CashRegisterResult& result) {
  Json::Value data(Json::objectValue);
  data["order_id"] = order_id;
  data[result.ok ? "result" : "message"] = result.text;
  responder.SendWssResponse(command.action, kTargetWeb, result.ok, data);
}

}  // namespace

std::wstring Utf8ToWide(const std::string& utf8) {
  const std::u16string units = Utf8ToUtf16(utf8);
  std::wstring wide;
  wide.reserve(units.size());
  for (size_t i = 0; i < units.size(); ++i) {
    const char32_t unit = units[i];
    if (unit >= 0xD800 && unit < 0xDC00 && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] < 0xE000) {
      wide.push_back(
          static_cast<wchar_t>(0x10000 + ((unit - 0xD800) << 10) + (units[i + 1] - 0xDC00)));
      ++i;
    } else {
      wide.push_back(static_cast<wchar_t>(unit));
    }
  }
  return wide;
}

std::string WideToUtf8(const std::wstring& wide) {
  std::u16string units;
  units.reserve(wide.size());
  for (wchar_t w : wide) {
    const auto c = static_cast<uint32_t>(w);
    if (c >= 0x10000 && c <= 0x10FFFF) {
      units.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      units.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else if (c < 0x10000 && (c < 0xD800 || c >= 0xE000)) {
      units.push_back(static_cast<char16_t>(c));
    } else {
      units.push_back(u'\uFFFD');
    }
  }
  return Utf16ToUtf8(units);
}

CashRegisterSettings LoadCashRegisterSettings() {
  const auto ini = ZizaVirazeIniPath();
  CashRegisterSettings s;
  s.kkm_server_ip = GetPrivateProfileString(kSectionCashRegister, kKeyKkmServerIp, "localhost", ini,
                                            kSettingChars);
  s.kkm_server_port =
      GetPrivateProfileString(kSectionCashRegister, kKeyKkmServerPort, "5893", ini, kSettingChars);
  s.kkm_user = GetPrivateProfileString(kSectionCashRegister, kKeyKkmUser, "", ini, kSettingChars);
  s.atol_library = GetPrivateProfileString(kSectionCashRegister, kKeyAtolLibrary,
                                           kDefaultAtolLibrary, ini, kProtectedChars);
  const std::string stored =
      GetPrivateProfileString(kSectionCashRegister, kKeyKkmPassword, "", ini, kProtectedChars);
  s.kkm_password = UnprotectText(stored);
  if (s.kkm_password.empty() && !stored.empty()) {
    if (LooksProtected(stored)) {
      // Protected under another key (another machine, a lost key file): not usable here.
      WriteLog(1, "*** Error *** The stored kkmPassword cannot be read on this machine");
    } else {
      // The clear form an operator wrote by hand: used, and kept protected from now on.
      s.kkm_password = std::string(CutUtf8ToUtf16Units(stored, kSettingChars));
      if (!StoreKkmPassword(s.kkm_password)) {
        WriteLog(1, "*** Error *** Cannot protect the stored kkmPassword; it stays in the clear");
      }
    }
  }
  return s;
}

bool StoreKkmPassword(const std::string& clear) {
  std::string value;
  if (!clear.empty()) {
    value = ProtectText(clear);
    if (value.empty()) return false;
  }
  return WritePrivateProfileString(kSectionCashRegister, kKeyKkmPassword, value,
                                   ZizaVirazeIniPath());
}

CashRegisterResult RunAtolTask(const std::string& library_path, const std::string& task) {
  AtolLibrary lib;
  if (!lib.Load(library_path)) return {false, kLibraryMissingText};
  if (!lib.Resolve()) return {false, kLibraryBadText};

  AtolHandle handle = nullptr;
  lib.create(&handle);
  // A null handle is not passed back to the driver: there is nothing to release.
  if (handle == nullptr) return {false, kNotOpenText};
  CashRegisterResult result = RunOpenedTask(lib, handle, task);
  // Every path after a create closes and destroys the handle; the library goes with `lib`.
  lib.close(handle);
  lib.destroy(&handle);
  return result;
}

CashRegisterResult RunKkmTask(const CashRegisterSettings& settings, const std::string& task) {
  const std::string url =
      "http://" + settings.kkm_server_ip + ":" + settings.kkm_server_port + "/Execute";
  const bool credentials = !settings.kkm_user.empty() && !settings.kkm_password.empty();
  const HttpResult answer = HttpPostJson(url, task, credentials ? settings.kkm_user : "",
                                         credentials ? settings.kkm_password : "");
  // No answer, another status than 200 and an empty body all mean the device did not print.
  if (answer.body.empty()) return {false, kKkmUnreachableText};
  return {true, answer.body};
}

void RunPrintCashRegister(const RemoteCommand& command, IWssResponder& responder) {
  const Json::Value& data = command.data;
  if (!data.isObject() || !data["task"].isString() ||
      (data.isMember("device") && !data["device"].isString())) {
    AnswerInvalidRequest(responder, command);
    return;
  }
  const std::string task = data["task"].asString();
  const std::string device = data.isMember("device") ? data["device"].asString() : kDeviceAtol;
  const Json::Value order_id = data.isMember("order_id") ? data["order_id"] : Json::Value("");

  WriteLog(1, "Receive %s print command, json command length is %d", device.c_str(),
           static_cast<int>(Utf16Units(task)));
  // Register tasks carry cashier and customer contact data (e-receipt fields), so the text
  // itself goes to the log only when the operator asked for detailed logs (LogLevel 2).
  if (GetPrivateProfileInt(kSectionConfig, kKeyLogLevel, 1, ZizaVirazeIniPath()) >= 2) {
    WriteLog(1, "%s", task.c_str());
  }
  if (task.empty()) {
    Answer(responder, command, order_id, {false, kEmptyTaskText});
    return;
  }
  if (device == kDeviceAtol) {
    Answer(responder, command, order_id,
           RunAtolTask(LoadCashRegisterSettings().atol_library, task));
  } else if (device == kDeviceKkm) {
    Answer(responder, command, order_id, RunKkmTask(LoadCashRegisterSettings(), task));
  }
}

}  // namespace corvane
