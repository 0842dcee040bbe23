// Menu scripts from the cloud through the variable reader. Any text must either give no value
// or a value of the asked kind; members then read as integers and picture ids without fault.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.h"
#include "menu/picture_cache.h"
#include "menu/script_values.h"

namespace {

using corvane::fuzz::Check;

constexpr const char* kObjects[] = {"theCafe", "theSettings", "theGameFix", "theLangStrings"};
constexpr const char* kArrays[] = {"theGames", "theMemberGroup", "theCafeNews",
                                   "theProductGroupList", "theProductList"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view script(reinterpret_cast<const char*>(data), size);
  for (const char* name : kObjects) {
    auto value = corvane::FindScriptValue(script, name, corvane::ScriptValueKind::kObject);
    if (!value) continue;
    Check(value->isObject());
    for (const char* member : {"id", "ovela_js_update_time", "allow_conq_trade"}) {
      (void)corvane::MemberInteger(*value, member);
    }
    (void)corvane::MemberText(*value, "cmd_server");
  }
  for (const char* name : kArrays) {
    auto value = corvane::FindScriptValue(script, name, corvane::ScriptValueKind::kArray);
    if (!value) continue;
    Check(value->isArray());
    for (const Json::Value& entry : *value) {
      (void)corvane::MemberInteger(entry, "pkg_id");
      if (auto id = corvane::MemberText(entry, "product_id")) {
        (void)corvane::IsSafePictureId(*id);
      }
    }
  }
  return 0;
}
