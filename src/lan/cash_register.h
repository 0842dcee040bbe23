// Printing on the café's fiscal cash register for the cloud console (print_cash_register).
//
// Two ways to reach a register, chosen by data.device:
//   "atol"  the register vendor's driver library, loaded with dlopen from the absolute path in
//           [config] AtolLibrary of ZizaViraze.ini (never through a library search path, so a
//           planted library of that name is never picked up) and used as a JSON task
//           processor: task text into string parameter 65645, process, result text back.
//   "kkm"   a KKM server on the LAN: POST of the task text to
//           http://<kkmServerIP>:<kkmServerPort>/Execute.
// Any other device gets no answer. Every answer goes to target "web" with data.order_id.
//
// Settings ([config] of ZizaViraze.ini, read on each command): kkmServerIP ("localhost"),
// kkmServerPort ("5893"), kkmUser, kkmPassword (stored protected like the account password; a
// clear value written by hand is still read, and is stored protected from then on),
// AtolLibrary (kDefaultAtolLibrary).
//
// Runs on the caller's thread and blocks it for as long as the register or the KKM server
// takes.
#pragma once

#include <json/value.h>

#include <string>

#include "cloud/remote_commands.h"

namespace corvane {

inline constexpr char kSectionCashRegister[] = "config";
inline constexpr char kKeyKkmServerIp[] = "kkmServerIP";
inline constexpr char kKeyKkmServerPort[] = "kkmServerPort";
inline constexpr char kKeyKkmUser[] = "kkmUser";
inline constexpr char kKeyKkmPassword[] = "kkmPassword";
inline constexpr char kKeyAtolLibrary[] = "AtolLibrary";
inline constexpr char kDefaultAtolLibrary[] = "/usr/lib/libfptr10.so";

// The string parameter that carries a JSON task in and its result out.
inline constexpr int kAtolJsonParam = 65645;
// Characters of the result buffer (terminator included).
inline constexpr int kAtolResultChars = 102400;

struct CashRegisterSettings {
  std::string kkm_server_ip;
  std::string kkm_server_port;
  std::string kkm_user;
  std::string kkm_password;  // clear
  std::string atol_library;
};

// Reads the settings above. A kkmPassword found in the clear is written back protected.
CashRegisterSettings LoadCashRegisterSettings();

// Stores the KKM password protected (empty clears it). False when it cannot be protected or
// written.
bool StoreKkmPassword(const std::string& clear);

// The answer of one register task: success with the result text, or an error message.
struct CashRegisterResult {
  bool ok = false;
  std::string text;  // the result on success, the message on error
};

// The task through the vendor library at `library_path` (absolute).
CashRegisterResult RunAtolTask(const std::string& library_path, const std::string& task);
// The task through the KKM server of `settings`.
CashRegisterResult RunKkmTask(const CashRegisterSettings& settings, const std::string& task);

// print_cash_register: checks the request, logs, runs the task and answers to "web".
void RunPrintCashRegister(const RemoteCommand& command, IWssResponder& responder);

// UTF-8 <-> wchar_t (UTF-32 on Linux) for the library's string parameters. Invalid input
// becomes U+FFFD.
std::wstring Utf8ToWide(const std::string& utf8);
std::string WideToUtf8(const std::wstring& wide);

}  // namespace corvane
