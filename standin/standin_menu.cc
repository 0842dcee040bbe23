// The client menu's data as the cloud serves it: "ovela.js" for a café, rendered from the
// sample template below, and the pictures it names.
//
//   var theCafe = {...};              id and stamp of the requesting café
//   var theGames = [...];             the template's games, or the catalogue's when it has none
//   var theSettings = {...};          then each further variable of the template, in this order
//   var theMemberGroup = [...];  var theCafeNews = [...];  var theProductGroupList = [...];
//   var theProductList = [...];  var theGameFix = {...};   var theLangStrings = {...};
//
// A request whose ovela_js_update_time equals the stamp answers 304 with no body.
//
// Test API:
//   GET  /standin/menu   {"stamp", "document", "picture_requests", "script_requests",
//                         "last_script_stamp" (as the latest request sent it), "raw_script"}
//   POST /standin/menu   any of:
//     "stamp": n                  new stamp; "bump": true adds 1
//     "set": {"<var>": value}     replaces (or adds) variables; null removes one
//     "entry": {"var", "index", "member", "value"}   changes one member of one array entry
//     "script": "text"            served as it is instead of the template ("" ends that)
//     "picture_bytes": n          pictures padded to n bytes (0: the plain small PNG)
//     "picture_failures": {"<type or from>:<id>": "empty" | "error500" | ""}
//     "reset": true               back to the sample
#include "standin/standin.h"
#include "standin/text_util.h"

namespace corvane::standin {
namespace {

// The sample café menu: several games, member groups with and without icons, news, products
// with and without an id, product groups one of which has a negative id ("all products"), a
// GameFix batch and the manager's texts, one of whose names holds a "[".
constexpr char kMenuTemplate[] = R"json({
  "theGames": [
    {"pkg_id": 10001, "pkg_update_time": 1700000100, "pkg_name": "Sample One"},
    {"pkg_id": 10002, "pkg_update_time": 1700000200, "pkg_name": "Sample Two"},
    {"pkg_id": 10003, "pkg_update_time": 1700000300, "pkg_name": "Sample Three"}
  ],
  "theSettings": {
    "cafe_info_cafe_login": "login.jpg", "cafe_info_cafe_login_update": 11,
    "cafe_info_cafe_background": "background.jpg", "cafe_info_cafe_background_update": 12,
    "cafe_info_cafe_logo": "logo.png", "cafe_info_cafe_logo_update": 13,
    "allow_conq_logins": "1", "allow_conq_trade": 1,
    "wss_ping_interval": 60, "wss_connect_interval": 10, "wss_ping_timeout": 600
  },
  "theMemberGroup": [
    {"member_group_id": 1, "member_group_name": "Gold", "member_group_update": 21,
     "member_group_has_icon": 1},
    {"member_group_id": 2, "member_group_name": "Guest", "member_group_update": 22,
     "member_group_has_icon": 0},
    {"member_group_id": 3, "member_group_name": "Silver", "member_group_update": 23,
     "member_group_has_icon": 1}
  ],
  "theCafeNews": [
    {"news_id": 31, "news_title": "Weekend tournament", "news_update_time": 1700000031},
    {"news_id": 32, "news_title": "New drinks", "news_update_time": 1700000032}
  ],
  "theProductGroupList": [
    {"product_group_id": -1, "product_group_name": "All", "product_group_update": 40,
     "product_group_has_icon": 1},
    {"product_group_id": 41, "product_group_name": "Drinks", "product_group_update": 41,
     "product_group_has_icon": 1},
    {"product_group_id": 42, "product_group_name": "Snacks", "product_group_update": 42,
     "product_group_has_icon": 0}
  ],
  "theProductList": [
    {"product_id": "cola-05", "product_name": "Cola", "product_update": 51,
     "product_has_image": 1},
    {"product_name": "House coffee", "product_update": 52, "product_has_image": 1},
    {"product_id": "chips_2", "product_name": "Chips", "product_update": 53,
     "product_has_image": 0}
  ],
  "theGameFix": {"cmd_server": "echo GameFix ran\n"},
  "theLangStrings": {
    "Start": "Start", "Stop": "Stop", "Options": "Options",
    "[Info] Author": "not a text of the window"
  }
})json";

constexpr const char* kVariableOrder[] = {"theSettings",         "theMemberGroup", "theCafeNews",
                                          "theProductGroupList", "theProductList", "theGameFix",
                                          "theLangStrings"};

Json::Value SampleMenu() { return ParseJson(kMenuTemplate).value_or(Json::Value()); }

HttpResponse JsonAnswer(int status, const Json::Value& value) {
  return HttpResponse::Json(status, JsonText(value) + "\n");
}

}  // namespace

void CStandin::RegisterMenuApi() {
  {
    std::lock_guard lock(mu_);
    menu_document_ = SampleMenu();
  }
  server_->Handle("GET", "/standin/menu", [this](const HttpRequest&) {
    std::lock_guard lock(mu_);
    return JsonAnswer(200, MenuStateLocked());
  });
  server_->Handle("POST", "/standin/menu", [this](const HttpRequest& request) {
    auto body = ParseJson(request.body);
    if (!body || !body->isObject()) return JsonAnswer(400, "a JSON object expected");
    std::lock_guard lock(mu_);
    const Json::Value& b = *body;
    if (b["reset"].asBool()) {
      menu_document_ = SampleMenu();
      menu_raw_script_.clear();
      menu_picture_bytes_ = 0;
      menu_picture_failures_.clear();
    }
    if (b["stamp"].isIntegral()) menu_update_time_ = b["stamp"].asInt64();
    if (b["bump"].asBool()) ++menu_update_time_;
    if (b["set"].isObject()) {
      for (const std::string& name : b["set"].getMemberNames()) {
        if (b["set"][name].isNull()) {
          menu_document_.removeMember(name);
        } else {
          menu_document_[name] = b["set"][name];
        }
      }
    }
    if (b["entry"].isObject()) {
      const Json::Value& e = b["entry"];
      Json::Value& array = menu_document_[e["var"].asString()];
      if (!e["index"].isUInt() || !array.isArray() || e["index"].asUInt() >= array.size()) {
        return JsonAnswer(400, "no such entry");
      }
      array[e["index"].asUInt()][e["member"].asString()] = e["value"];
    }
    if (!b["stamp"].isNull() && !b["stamp"].isIntegral()) return JsonAnswer(400, "bad stamp");
    if (b["script"].isString()) menu_raw_script_ = b["script"].asString();
    if (b["picture_bytes"].isIntegral()) menu_picture_bytes_ = b["picture_bytes"].asInt64();
    if (b["picture_failures"].isObject()) {
      for (const std::string& key : b["picture_failures"].getMemberNames()) {
        const std::string mode = b["picture_failures"][key].asString();
        if (mode.empty()) {
          menu_picture_failures_.erase(key);
        } else {
          menu_picture_failures_[key] = mode;
        }
      }
    }
    return JsonAnswer(200, MenuStateLocked());
  });
}

Json::Value CStandin::MenuStateLocked() const {
  Json::Value state;
  state["stamp"] = static_cast<Json::Int64>(menu_update_time_);
  state["document"] = menu_document_;
  state["picture_requests"] = static_cast<Json::Int64>(menu_picture_requests_);
  state["script_requests"] = static_cast<Json::Int64>(menu_script_requests_);
  state["last_script_stamp"] = menu_last_script_stamp_;
  state["raw_script"] = !menu_raw_script_.empty();
  return state;
}

std::string CStandin::MenuScriptLocked(const Cafe& cafe) const {
  if (!menu_raw_script_.empty()) return menu_raw_script_;
  Json::Value the_cafe;
  the_cafe["id"] = cafe.record.ovela_id;
  the_cafe["ovela_js_update_time"] = static_cast<Json::Int64>(menu_update_time_);
  Json::Value the_games(Json::arrayValue);
  if (menu_document_["theGames"].isArray()) {
    the_games = menu_document_["theGames"];
  } else {
    for (const GameRecord& game : games_) {
      Json::Value g;
      g["pkg_id"] = game.id;
      g["pkg_update_time"] = static_cast<Json::Int64>(game.update_date);
      the_games.append(g);
    }
  }
  std::string js = "// Lumora menu data\nvar theCafe = " + JsonText(the_cafe) +
                   ";\nvar theGames = " + JsonText(the_games) + ";\n";
  for (const char* name : kVariableOrder) {
    if (menu_document_.isMember(name)) {
      js += std::string("var ") + name + " = " + JsonText(menu_document_[name]) + ";\n";
    }
  }
  return js;
}

void CStandin::NoteMenuScriptRequestLocked(const std::string& stamp) {
  ++menu_script_requests_;
  menu_last_script_stamp_ = stamp;
}

bool CStandin::MenuNamesGameLocked(int64_t game_id) const {
  for (const GameRecord& game : games_) {
    if (game.id == game_id) return true;
  }
  const Json::Value& games = menu_document_["theGames"];
  if (!games.isArray()) return false;
  for (const Json::Value& g : games) {
    if (g.isObject() && g["pkg_id"].isIntegral() && g["pkg_id"].asInt64() == game_id) {
      return true;
    }
  }
  return false;
}

std::optional<HttpResponse> CStandin::MenuPictureLocked(const std::string& key,
                                                        std::string* picture) {
  ++menu_picture_requests_;
  auto failure = menu_picture_failures_.find(key);
  if (failure != menu_picture_failures_.end()) {
    if (failure->second == "empty") return HttpResponse::Text(200, "", "image/png");
    return HttpResponse::Text(500, "<html><body><h1>500 Internal Server Error</h1></body></html>",
                              "text/html");
  }
  if (menu_picture_bytes_ > 0 && static_cast<int64_t>(picture->size()) < menu_picture_bytes_) {
    picture->resize(static_cast<size_t>(menu_picture_bytes_), '\0');  // after the PNG's end
  }
  return std::nullopt;
}

}  // namespace corvane::standin
