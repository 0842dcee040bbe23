// The test API under /standin/ (see standin.h for the list of calls).
#include <chrono>
#include <ctime>
#include <fstream>

#include "standin/standin.h"
#include "standin/text_util.h"

namespace corvane::standin {
namespace {

HttpResponse JsonAnswer(int status, const Json::Value& value) {
  return HttpResponse::Json(status, JsonText(value) + "\n");
}

HttpResponse JsonError(int status, const std::string& message) {
  Json::Value v;
  v["error"] = message;
  return JsonAnswer(status, v);
}

Json::Value ListOf(const std::vector<Json::Value>& items) {
  Json::Value out(Json::arrayValue);
  for (const Json::Value& item : items) out.append(item);
  return out;
}

}  // namespace

CStandin::Cafe* CStandin::CafeForTestApi(const Json::Value& body) {
  if (cafes_.empty()) return nullptr;
  if (!body.isMember("account")) return &cafes_.front();
  for (Cafe& cafe : cafes_) {
    if (body["account"].isString() && cafe.record.account == body["account"].asString()) return &cafe;
  }
  return nullptr;
}

void CStandin::RegisterTestApi() {
  server_->Handle("GET", "/standin/state", [this](const HttpRequest&) {
    Json::Value state = Describe();
    std::lock_guard lock(mu_);
    state["relay"] = Json::Value(Json::arrayValue);
    for (const auto& [id, peer] : relay_) {
      Json::Value p;
      p["id"] = static_cast<Json::UInt64>(id);
      p["role"] = peer.ovela_id == 0 ? "pending" : peer.is_server ? "server" : "console";
      p["ovela_id"] = peer.ovela_id;
      state["relay"].append(p);
    }
    state["failures"]["refuse_account"] = failures_.refuse_account;
    state["failures"]["empty_answers"] = failures_.empty_answers;
    state["failures"]["wrong_md5"] = failures_.wrong_md5;
    state["failures"]["drop_relay"] = failures_.drop_relay;
    return JsonAnswer(200, state);
  });
  server_->Handle("GET", "/standin/reports", [this](const HttpRequest&) {
    std::lock_guard lock(mu_);
    return JsonAnswer(200, ListOf(reports_));
  });
  server_->Handle("GET", "/standin/uploads", [this](const HttpRequest&) {
    std::lock_guard lock(mu_);
    return JsonAnswer(200, ListOf(uploads_));
  });
  server_->Handle("GET", "/standin/relay", [this](const HttpRequest&) {
    std::lock_guard lock(mu_);
    return JsonAnswer(200, ListOf(notifications_));
  });

  server_->Handle("POST", "/standin/failures", [this](const HttpRequest& request) {
    auto body = ParseJson(request.body);
    if (!body || !body->isObject()) return JsonError(400, "a JSON object expected");
    std::vector<std::shared_ptr<WebSocketConnection>> to_drop;
    Json::Value now;
    {
      std::lock_guard lock(mu_);
      struct Switch {
        const char* name;
        bool* value;
      } switches[] = {{"refuse_account", &failures_.refuse_account},
                      {"empty_answers", &failures_.empty_answers},
                      {"wrong_md5", &failures_.wrong_md5},
                      {"drop_relay", &failures_.drop_relay}};
      for (const Switch& s : switches) {
        if ((*body)[s.name].isBool()) *s.value = (*body)[s.name].asBool();
        now[s.name] = *s.value;
      }
      if (failures_.drop_relay) {
        for (auto& [id, peer] : relay_) to_drop.push_back(peer.connection);
      }
    }
    for (auto& connection : to_drop) connection->Drop();
    return JsonAnswer(200, now);
  });

  server_->Handle("POST", "/standin/publish", [this](const HttpRequest& request) {
    auto body = ParseJson(request.body);
    if (!body || !(*body)["id"].isIntegral()) return JsonError(400, "{\"id\": n} expected");
    int32_t id = (*body)["id"].asInt();
    GameRecord game;
    {
      std::lock_guard lock(mu_);
      auto it = std::find_if(games_.begin(), games_.end(), [&](const GameRecord& g) { return g.id == id; });
      if (it == games_.end()) return JsonError(404, "no such game");
      if (it->content.empty()) return JsonError(409, "the game has no content here");
      game = *it;
    }
    // The new version changes a file of the content, so its torrent and hash change too.
    ++game.version;
    game.update_date = static_cast<int64_t>(std::time(nullptr));
    {
      std::ofstream out(game.content / "version.txt", std::ios::binary | std::ios::trunc);
      out << game.name << " version " << game.version << "\r\n";
    }
    std::string error;
    if (!PrepareGame(game, &error)) return JsonError(500, error);
    Json::Value answer;
    {
      std::lock_guard lock(mu_);
      for (GameRecord& g : games_) {
        if (g.id == id) g = game;
      }
    }
    answer["id"] = game.id;
    answer["version"] = game.version;
    answer["sha1"] = game.sha1_hash;
    answer["size_k"] = static_cast<Json::Int64>(game.size_k);
    return JsonAnswer(200, answer);
  });

  server_->Handle("POST", "/standin/kick", [this](const HttpRequest& request) {
    auto body = ParseJson(request.body);
    if (!body || !body->isObject()) return JsonError(400, "a JSON object expected");
    std::lock_guard lock(mu_);
    Cafe* cafe = CafeForTestApi(*body);
    if (cafe == nullptr) return JsonError(404, "no such café");
    auto server = ServerConnection(cafe->record.ovela_id);
    if (!server) return JsonError(409, "the café's server is not connected");
    Json::Value message;
    message["action"] = "kick_out";
    message["version"] = 2;
    message["from"] = "wss-server";
    message["target"] = "server";
    message["type"] = "request";
    message["data"]["message"] = (*body)["message"].isString() ? (*body)["message"].asString() : "kicked out";
    server->Send(JsonText(message));
    server->Close();
    Json::Value answer;
    answer["sent"] = true;
    return JsonAnswer(200, answer);
  });

  server_->Handle("POST", "/standin/command", [this](const HttpRequest& request) {
    auto body = ParseJson(request.body);
    if (!body || !body->isObject() || !(*body)["action"].isString()) {
      return JsonError(400, "{\"action\": text, \"data\": …} expected");
    }
    std::string action = (*body)["action"].asString();
    size_t wanted = (*body)["answers"].isIntegral() ? std::max(0, (*body)["answers"].asInt()) : 1;
    int timeout_ms = (*body)["timeout_ms"].isIntegral() ? (*body)["timeout_ms"].asInt() : 10000;
    timeout_ms = std::clamp(timeout_ms, 0, 120000);
    std::unique_lock lock(mu_);
    Cafe* cafe = CafeForTestApi(*body);
    if (cafe == nullptr) return JsonError(404, "no such café");
    int32_t ovela_id = cafe->record.ovela_id;
    auto server = ServerConnection(ovela_id);
    if (!server) return JsonError(409, "the café's server is not connected");
    Json::Value message;
    message["action"] = action;
    message["version"] = 2;
    message["from"] = "web";
    message["target"] = "server";
    message["type"] = "request";
    message["data"] = body->isMember("data") ? (*body)["data"] : Json::Value(Json::objectValue);
    size_t first = answers_[ovela_id].size();
    server->Send(JsonText(message));
    auto matching = [&] {
      Json::Value found(Json::arrayValue);
      const auto& list = answers_[ovela_id];
      for (size_t i = first; i < list.size(); ++i) {
        if (list[i]["action"].isString() && list[i]["action"].asString() == action) found.append(list[i]);
      }
      return found;
    };
    answers_cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                         [&] { return matching().size() >= wanted; });
    Json::Value answer;
    answer["answers"] = matching();
    answer["complete"] = answer["answers"].size() >= wanted;
    return JsonAnswer(200, answer);
  });
}

}  // namespace corvane::standin
