// Reading the menu script's variables: where a value is found, what counts as missing, and how
// members read as integers.
#include "menu/script_values.h"

#include <gtest/gtest.h>

#include <string>

#include "menu/picture_cache.h"

namespace corvane {
namespace {

TEST(ScriptValuesTest, FindsOneValueAfterItsDeclaration) {
  struct Case {
    const char* what;
    std::string script;
    const char* name;
    ScriptValueKind kind;
    const char* expected;  // compact JSON; nullptr: missing
  } cases[] = {
      {"object", "var theCafe = {\"id\": 1};", "theCafe", ScriptValueKind::kObject, "{\"id\":1}"},
      {"no blanks", "var theCafe={\"id\":2}", "theCafe", ScriptValueKind::kObject, "{\"id\":2}"},
      {"rest ignored", "var theGames = [1, 2];\nvar x = ]]]{", "theGames", ScriptValueKind::kArray,
       "[1,2]"},
      {"line break before value", "var theGames =\r\n  [3]", "theGames", ScriptValueKind::kArray,
       "[3]"},
      {"longer name first", "var theCafeNews = [{\"id\": 9}];\nvar theCafe = {\"id\": 4};",
       "theCafe", ScriptValueKind::kObject, "{\"id\":4}"},
      {"longer name only", "var theCafeNews = [{\"id\": 9}];", "theCafe", ScriptValueKind::kObject,
       nullptr},
      {"a number", "var theGames = 7;\nvar theOther = [1];", "theGames", ScriptValueKind::kArray,
       nullptr},
      {"wrong kind", "var theCafe = [1];", "theCafe", ScriptValueKind::kObject, nullptr},
      {"a call", "var theCafe = load({\"id\": 1});", "theCafe", ScriptValueKind::kObject, nullptr},
      {"not JSON", "var theCafe = {id: 1};", "theCafe", ScriptValueKind::kObject, nullptr},
      {"cut off", "var theCafe = {\"id\": ", "theCafe", ScriptValueKind::kObject, nullptr},
      {"declaration at the end", "var theCafe", "theCafe", ScriptValueKind::kObject, nullptr},
      {"absent", "var other = {};", "theCafe", ScriptValueKind::kObject, nullptr},
      {"too deep", "var theCafe = " + std::string(200, '[') + std::string(200, ']'), "theCafe",
       ScriptValueKind::kArray, nullptr},
      {"text with braces", "var theLangStrings = {\"a\": \"}];\"}", "theLangStrings",
       ScriptValueKind::kObject, "{\"a\":\"}];\"}"},
  };
  Json::StreamWriterBuilder compact;
  compact["indentation"] = "";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<Json::Value> value = FindScriptValue(c.script, c.name, c.kind);
    if (c.expected == nullptr) {
      EXPECT_FALSE(value.has_value());
    } else {
      ASSERT_TRUE(value.has_value());
      EXPECT_EQ(Json::writeString(compact, *value), c.expected);
    }
  }
}

TEST(ScriptValuesTest, MembersReadAsIntegers) {
  struct Case {
    const char* json;
    int64_t expected;
  } cases[] = {
      {"{\"v\": 1700000001}", 1700000001},
      {"{\"v\": -3}", -3},
      {"{\"v\": \"42\"}", 42},
      {"{\"v\": \"-7\"}", -7},
      {"{\"v\": \"soon\"}", 0},
      {"{\"v\": \"12abc\"}", 0},
      {"{\"v\": \"\"}", 0},
      {"{\"v\": 2.9}", 2},
      {"{\"v\": 1e300}", 0},
      {"{\"v\": true}", 0},
      {"{\"v\": null}", 0},
      {"{\"v\": [1]}", 0},
      {"{}", 0},
      {"[1]", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    std::optional<Json::Value> value =
        FindScriptValue(std::string("var x = ") + c.json, "x",
                        c.json[0] == '[' ? ScriptValueKind::kArray : ScriptValueKind::kObject);
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(MemberInteger(*value, "v"), c.expected);
  }
}

TEST(ScriptValuesTest, PictureIdsFitForFileNames) {
  struct Case {
    const char* id;
    bool safe;
  } cases[] = {
      {"cola-05", true},  {"000", true},   {"A_b-9", true},     {"", false},
      {"../../x", false}, {"a b", false},  {"a&id=1", false},   {"x.jpg", false},
      {"a/b", false},     {"a\\b", false}, {"\xC3\xA9", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsSafePictureId(c.id), c.safe) << c.id;
}

}  // namespace
}  // namespace corvane
