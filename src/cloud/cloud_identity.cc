#include "cloud/cloud_identity.h"

#include <pugixml.hpp>

#include "cloud/cloud_address.h"
#include "cloud/cloud_settings.h"
#include "cloud/http_client.h"
#include "host/language.h"
#include "host/log.h"
#include "host/settings.h"
#include "host/text_utils.h"
#include "platform/ascii.h"
#include "platform/ini_file.h"

namespace corvane {
namespace {

constexpr char kLookupPath[] = "/api/gamecenter.php?action=servercode&license=";
constexpr char kBackupLogText[] = "Connect to the backup server";

std::string LookupUrl(const char* code, const std::string& account_name) {
  return CloudUrl(code, kLookupPath + UrlEncode(account_name));
}

// Decimal text as the cloud sends it: leading digits after an optional sign; anything else 0.
int DecimalOf(const pugi::xml_node& element) {
  return element ? ParseProfileInt(element.text().get()) : 0;
}

}  // namespace

std::string CloudHost(const std::string& server_code) { return server_code + "." + CloudDomain(); }

bool IsServerCode(const std::string& code) {
  if (code.empty() || code.size() > 63) return false;
  for (char c : code) {
    if (!IsAsciiAlnum(c) && c != '-') return false;
  }
  return true;
}

std::string ServerCodeFromAnswer(const std::string& answer) {
  pugi::xml_document doc;
  if (!doc.load_buffer(answer.data(), answer.size())) return {};
  const std::string code =
      doc.child("gamecenter-configure").child("license_server_code").text().get();
  if (code.empty()) return {};
  if (!IsServerCode(code)) {
    WriteLog(0, "Server code refused, not a host label: %s", code.c_str());
    return {};
  }
  return code;
}

std::string LookupServerCode() {
  return LookupServerCode(
      GetPrivateProfileString(kSectionAuth, kKeyUserName, "", ZizaVirazeIniPath(), 259));
}

std::string LookupServerCode(const std::string& account_name) {
  HttpResult answer = HttpGetText(LookupUrl(kBootstrapServerCode, account_name));
  if (!answer.Refused() && answer.Text().empty()) {
    WriteLogText(0, Translate(kBackupLogText));
    answer = HttpGetText(LookupUrl(kBackupServerCode, account_name));
  }
  if (answer.Refused()) {
    WriteLogText(0, answer.Text());
    return {};
  }
  return ServerCodeFromAnswer(answer.Text());
}

namespace {

// The identity values of one configuration document. `server_code` is empty when the element
// is missing, empty or refused: the document is then incomplete, and the code the other threads
// build their URLs with stays in place.
struct ConfigValues {
  std::string server_code;
  int ovela_id = 0;
  int t = 0;
  std::string sid;
};

ConfigValues ReadConfigValues(const pugi::xml_node& gamecenter_configure) {
  ConfigValues values;
  if (const pugi::xml_node code = gamecenter_configure.child("license_server_code")) {
    const std::string text = code.text().get();
    if (IsServerCode(text)) {
      values.server_code = text;
    } else {
      WriteLog(0, "Server code refused, not a host label: %s", text.c_str());
    }
  }
  values.ovela_id = DecimalOf(gamecenter_configure.child("license_ovela_id"));
  values.t = DecimalOf(gamecenter_configure.child("t"));
  values.sid = gamecenter_configure.child("sid").text().get();
  return values;
}

bool Apply(const ConfigValues& values, CloudIdentity& identity) {
  if (!values.server_code.empty()) identity.server_code = values.server_code;
  identity.ovela_id = values.ovela_id;
  identity.t = values.t;
  identity.sid = values.sid;
  return !values.server_code.empty() && identity.IsComplete();
}

}  // namespace

int ApplyConfigIdentity(const pugi::xml_node& gamecenter_configure, CloudIdentity& identity) {
  if (!Apply(ReadConfigValues(gamecenter_configure), identity)) {
    WriteLog(0, "%s", kIncompleteConfigText);
    return 0;
  }
  return 1;
}

CloudIdentity CCloudIdentity::Get() const {
  std::lock_guard lock(mu_);
  return identity_;
}

std::string CCloudIdentity::ServerCode() const {
  std::lock_guard lock(mu_);
  return identity_.server_code;
}

void CCloudIdentity::Set(const CloudIdentity& identity) {
  std::lock_guard lock(mu_);
  identity_ = identity;
}

bool CCloudIdentity::SetServerCode(const std::string& code) {
  if (!IsServerCode(code)) {
    WriteLog(0, "Server code refused, not a host label: %s", code.c_str());
    return false;
  }
  std::lock_guard lock(mu_);
  identity_.server_code = code;
  return true;
}

int CCloudIdentity::ApplyConfig(const pugi::xml_node& gamecenter_configure) {
  // Parsing and logging happen outside the lock; only the update itself is under it, so a code
  // set meanwhile by another thread is not lost unless the document names a new one.
  const ConfigValues values = ReadConfigValues(gamecenter_configure);
  bool complete;
  {
    std::lock_guard lock(mu_);
    complete = Apply(values, identity_);
  }
  if (!complete) {
    WriteLog(0, "%s", kIncompleteConfigText);
    return 0;
  }
  return 1;
}

}  // namespace corvane
