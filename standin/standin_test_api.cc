// The test API under /standin/ (see standin.h for the list of calls).
#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>

#include "standin/console/console_files.h"
#include "standin/standin.h"
#include "standin/text_util.h"

namespace corvane::standin {
namespace {

// Wraps a JSON value as the body of a JSON response with the given status, ending the text with a
// newline.
HttpResponse JsonAnswer(int status, const Json::Value& value) {
  return HttpResponse::Json(status, JsonText(value) + "\n");
}

// Every error answer of the test API has the shape {"error": message}, so a caller reads one field
// whatever the status.
HttpResponse JsonError(int status, const std::string& message) {
  Json::Value v;
  v["error"] = message;
  return JsonAnswer(status, v);
}

// Picks the Content-Type from the name's suffix; a name with none of the three suffixes gets
// application/octet-stream. For example "app.js" gets text/javascript and "logo.png" gets
// application/octet-stream.
std::string ContentTypeOf(const std::string& name) {
  auto ends_with = [&](const char* suffix) {
    const std::string s = suffix;
    // The size check comes first so that compare never starts before the name's beginning, as with
    // the name "js" against ".css".
    return name.size() >= s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0;
  };
  if (ends_with(".html")) return "text/html; charset=utf-8";
  if (ends_with(".js")) return "text/javascript; charset=utf-8";
  if (ends_with(".css")) return "text/css; charset=utf-8";
  return "application/octet-stream";
}

// Copies the values into one JSON array in the same order; an empty list gives [].
Json::Value ListOf(const std::vector<Json::Value>& items) {
  Json::Value out(Json::arrayValue);
  for (const Json::Value& item : items) out.append(item);
  return out;
}

}  // namespace

// With no cafés the result is nullptr. Without an "account" member it is the first café. Otherwise
// it is the café whose account equals that string, and nullptr when "account" is not a string or
// no café matches. Each caller here holds mu_, since the result points into cafes_.
CStandin::Cafe* CStandin::CafeForTestApi(const Json::Value& body) {
  if (cafes_.empty()) return nullptr;
  if (!body.isMember("account")) return &cafes_.front();
  for (Cafe& cafe : cafes_) {
    if (body["account"].isString() && cafe.record.account == body["account"].asString())
      return &cafe;
  }
  return nullptr;
}

// Pairs each failure switch's JSON name with its flag in failures_, so the state answer and the
// failures request share one list of names. The handlers below read and write the flags only under
// mu_.
std::vector<std::pair<const char*, bool*>> CStandin::FailureSwitches() {
  return {{"refuse_account", &failures_.refuse_account},
          {"empty_answers", &failures_.empty_answers},
          {"wrong_md5", &failures_.wrong_md5},
          {"drop_relay", &failures_.drop_relay},
          {"config_not_xml", &failures_.config_not_xml},
          {"config_no_configure", &failures_.config_no_configure},
          {"config_empty", &failures_.config_empty},
          {"list_not_xml", &failures_.list_not_xml},
          {"list_no_configure", &failures_.list_no_configure},
          {"list_empty", &failures_.list_empty},
          {"refuse_upgrade", &failures_.refuse_upgrade},
          {"fragment_commands", &failures_.fragment_commands},
          {"oversized_frame", &failures_.oversized_frame},
          {"drop_mid_command", &failures_.drop_mid_command}};
}

// Handlers that read or change shared state take mu_ first.
void CStandin::RegisterTestApi() {
  // The operator console (standin/console/): the page at /standin/console, its other files
  // beside it.
  for (size_t i = 0; i < kConsoleFileCount; ++i) {
    const ConsoleFile& file = kConsoleFiles[i];
    const std::string name = file.name;
    // The console's index page is served at /standin/console itself, every other file at
    // /standin/console/<name>.
    const std::string path = name == "index.html" ? "/standin/console" : "/standin/console/" + name;
    // The lambda captures the ConsoleFile by value, so the entry it uses outlives this loop.
    server_->Handle("GET", path, [file](const HttpRequest&) {
      // no-store makes the browser fetch the console files anew on each load.
      return HttpResponse::Text(200, std::string(file.text()), ContentTypeOf(file.name))
          .SetHeader("Cache-Control", "no-store");
    });
  }
  server_->Handle("GET", "/standin/cafes", [this](const HttpRequest&) {
    std::lock_guard lock(mu_);
    Json::Value cafes(Json::arrayValue);
    for (const Cafe& cafe : cafes_) {
      Json::Value c;
      c["account"] = cafe.record.account;
      c["server_code"] = cafe.record.server_code;
      c["ovela_id"] = cafe.record.ovela_id;
      // A café counts as connected when its ovela_id has a server connection.
      c["connected"] = ServerConnection(cafe.record.ovela_id) != nullptr;
      int consoles = 0;
      // Consoles are the relay peers that are not servers and carry this café's ovela_id.
      for (const auto& [id, peer] : relay_) {
        if (!peer.is_server && peer.ovela_id == cafe.record.ovela_id) ++consoles;
      }
      c["consoles"] = consoles;
      c["local"] = Json::Value(Json::arrayValue);
      for (const auto& [id, local] : cafe.local) {
        Json::Value g;
        g["id"] = id;
        g["local_path"] = local.local_path;
        g["local_version"] = static_cast<Json::Int64>(local.local_version);
        g["local_update_date"] = static_cast<Json::Int64>(local.local_update_date);
        g["size_k"] = static_cast<Json::Int64>(local.size_k);
        c["local"].append(g);
      }
      cafes.append(c);
    }
    return JsonAnswer(200, cafes);
  });
  server_->Handle("GET", "/standin/state", [this](const HttpRequest&) {
    // Describe runs before mu_ is taken, so it is not called with the lock held here.
    Json::Value state = Describe();
    std::lock_guard lock(mu_);
    state["relay"] = Json::Value(Json::arrayValue);
    for (const auto& [id, peer] : relay_) {
      Json::Value p;
      p["id"] = static_cast<Json::UInt64>(id);
      // A peer with ovela_id 0 is reported as pending, whatever is_server holds.
      p["role"] = peer.ovela_id == 0 ? "pending" : peer.is_server ? "server" : "console";
      p["ovela_id"] = peer.ovela_id;
      p["pongs"] = static_cast<Json::Int64>(peer.pongs);
      state["relay"].append(p);
    }
    // Adds each failure switch's current value under "failures".
    for (const auto& [name, value] : FailureSwitches()) state["failures"][name] = *value;
    return JsonAnswer(200, state);
  });
  server_->Handle("GET", "/standin/reports", [this](const HttpRequest&) {
    std::lock_guard lock(mu_);
    // The copy is made under the lock, so the answer lists reports_ as it was at one moment.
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

  // Sets the switches named in the body. Members that are not booleans, and names that are not
  // switches, change nothing. The answer holds every switch's value after the change.
  server_->Handle("POST", "/standin/failures", [this](const HttpRequest& request) {
    auto body = ParseJson(request.body);
    if (!body || !body->isObject()) return JsonError(400, "a JSON object expected");
    // Connections are collected under the lock and dropped after it is released, so Drop runs
    // without mu_ held.
    std::vector<std::shared_ptr<WebSocketConnection>> to_drop;
    Json::Value now;
    {
      std::lock_guard lock(mu_);
      for (const auto& [name, value] : FailureSwitches()) {
        if ((*body)[name].isBool()) *value = (*body)[name].asBool();
        now[name] = *value;
      }
      // While drop_relay is on, each request to this route drops every relay connection, servers
      // and consoles alike, and not only the request that turns it on.
      if (failures_.drop_relay) {
        for (auto& [id, peer] : relay_) to_drop.push_back(peer.connection);
      }
    }
    for (auto& connection : to_drop) connection->Drop();
    return JsonAnswer(200, now);
  });

  // Every name is checked before any entry changes, so one bad name leaves the configuration
  // untouched: {"a": 1, "b c": 2} gives 400 and sets neither.
  server_->Handle("POST", "/standin/configure", [this](const HttpRequest& request) {
    auto body = ParseJson(request.body);
    if (!body || !body->isObject() || !(*body)["values"].isObject()) {
      return JsonError(400, "{\"account\"?, \"values\": {name: value}} expected");
    }
    std::lock_guard lock(mu_);
    Cafe* cafe = CafeForTestApi(*body);
    if (cafe == nullptr) return JsonError(404, "no such café");
    const Json::Value& values = (*body)["values"];
    for (const std::string& name : values.getMemberNames()) {
      // Element names of the game list: letters, digits and '_' only.
      if (name.empty() ||
          name.find_first_not_of("abcdefghijklmnopqrstuvwxyz"
                                 "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_") != std::string::npos) {
        return JsonError(400, "bad configuration name \"" + name + "\"");
      }
    }
    for (const std::string& name : values.getMemberNames()) {
      const Json::Value& v = values[name];
      // Strings are kept, integers become decimal text (7 becomes "7"), and any other JSON type
      // becomes an empty string.
      const std::string value = v.isString()     ? v.asString()
                                : v.isIntegral() ? std::to_string(v.asInt64())
                                                 : "";
      bool replaced = false;
      // configure is a list of pairs and may hold a name twice. Every entry with the name is
      // replaced. A new name is appended at the end, so the existing order is kept.
      for (auto& [key, old] : cafe->record.configure) {
        if (key == name) {
          old = value;
          replaced = true;
        }
      }
      if (!replaced) cafe->record.configure.emplace_back(name, value);
    }
    Json::Value answer(Json::objectValue);
    // The answer is the whole configuration after the change. If a name appears twice, the later
    // entry's value is the one in the answer.
    for (const auto& [key, value] : cafe->record.configure) answer[key] = value;
    return JsonAnswer(200, answer);
  });

  server_->Handle("POST", "/standin/seeder", [this](const HttpRequest& request) {
    // An empty body counts as {}, so a bare POST only waits for the seeder to serve and reports
    // its settings.
    auto body = ParseJson(request.body.empty() ? "{}" : request.body);
    if (!body || !body->isObject()) return JsonError(400, "a JSON object expected");
    if (!seeder_) return JsonError(409, "the stand-in has no engine library: nothing seeds");
    // The upload limit is set before seeding. Either failure returns at once, so a change made
    // before the failure stays in effect.
    if ((*body)["upload_kb"].isIntegral() && !seeder_->SetUploadLimit((*body)["upload_kb"].asInt()))
      return JsonError(500, "the engine refused the upload limit");
    std::string error;
    if ((*body)["seeding"].isBool() && !seeder_->SetSeeding((*body)["seeding"].asBool(), &error))
      return JsonError(500, error);
    // Waits up to 120000 ms for the seeder to be serving, even when the body changed nothing.
    if (!seeder_->WaitUntilServing(120000, &error)) return JsonError(500, error);
    Json::Value answer;
    answer["upload_kb"] = seeder_->upload_limit();
    answer["seeding"] = seeder_->seeding();
    answer["port"] = seeder_->listen_port();
    return JsonAnswer(200, answer);
  });

  // Publishes a new version of a game by rewriting one of its files, preparing the game again and
  // then storing the new record.
  server_->Handle("POST", "/standin/publish", [this](const HttpRequest& request) {
    auto body = ParseJson(request.body);
    if (!body || !(*body)["id"].isIntegral()) return JsonError(400, "{\"id\": n} expected");
    int32_t id = (*body)["id"].asInt();
    GameRecord game;
    {
      std::lock_guard lock(mu_);
      auto it = std::find_if(games_.begin(), games_.end(),
                             [&](const GameRecord& g) { return g.id == id; });
      if (it == games_.end()) return JsonError(404, "no such game");
      if (it->content.empty()) return JsonError(409, "the game has no content here");
      // The record is copied and the lock released, so the disk work and PrepareGame below run
      // without mu_. games_ gets the new record only after they succeed, and an earlier failure
      // leaves games_ as it was.
      game = *it;
    }
    // The new version gives the game's largest file new bytes of the same size and leaves every
    // other file as it was, so that a quick update has exactly that file to move.
    ++game.version;
    game.update_date = static_cast<int64_t>(std::time(nullptr));
    std::filesystem::path largest;
    uintmax_t largest_size = 0;
    std::error_code ec;
    // An iterator error ends the scan, leaving whatever file was chosen so far.
    for (auto it = std::filesystem::recursive_directory_iterator(game.content, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      std::error_code size_ec;
      if (!it->is_regular_file(size_ec)) continue;
      const uintmax_t size = it->file_size(size_ec);
      // Ties go to the first path in sorted order, so that the choice does not depend on the
      // order the folder lists its entries in.
      if (!size_ec &&
          (size > largest_size || (size == largest_size && size > 0 && it->path() < largest))) {
        largest = it->path();
        largest_size = size;
      }
    }
    if (largest.empty()) return JsonError(409, "the game's content has no file with bytes");
    {
      // The seed comes from the id and the new version. A new version therefore gets a new seed,
      // and the same id and version always give the same seed.
      const uint64_t seed =
          static_cast<uint64_t>(id) * 1000003u + static_cast<uint64_t>(game.version);
      const std::string bytes = DeterministicBytes(seed, static_cast<size_t>(largest_size));
      std::ofstream out(largest, std::ios::binary | std::ios::trunc);
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      // A failed open also leaves the stream failed, so this one check covers both the open and
      // the write.
      if (!out) return JsonError(500, "cannot write " + largest.string());
    }
    std::string error;
    if (!PrepareGame(game, &error)) return JsonError(500, error);
    // The wait happens only when a seeder exists; without one the new version is stored right
    // after PrepareGame.
    if (seeder_ && !seeder_->WaitUntilServing(120000, &error)) return JsonError(500, error);
    Json::Value answer;
    {
      std::lock_guard lock(mu_);
      for (GameRecord& g : games_) {
        // Every record with this id gets the new version.
        if (g.id == id) g = game;
      }
    }
    answer["id"] = game.id;
    answer["version"] = game.version;
    answer["sha1"] = game.sha1_hash;
    answer["size_k"] = static_cast<Json::Int64>(game.size_k);
    // The path is relative to the game's content folder and uses forward slashes.
    answer["changed_file"] = std::filesystem::relative(largest, game.content).generic_string();
    answer["changed_bytes"] = static_cast<Json::Int64>(largest_size);
    return JsonAnswer(200, answer);
  });

  // Sends the café's server a kick_out request, then closes that connection.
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
    message["data"]["message"] =
        (*body)["message"].isString() ? (*body)["message"].asString() : "kicked out";
    server->Send(JsonText(message));
    // The message is sent before the connection is closed, so the kick goes out on it first.
    server->Close();
    Json::Value answer;
    answer["sent"] = true;
    return JsonAnswer(200, answer);
  });

  server_->Handle("POST", "/standin/ping", [this](const HttpRequest& request) {
    auto body = ParseJson(request.body.empty() ? "{}" : request.body);
    if (!body || !body->isObject()) return JsonError(400, "a JSON object expected");
    std::lock_guard lock(mu_);
    Cafe* cafe = CafeForTestApi(*body);
    if (cafe == nullptr) return JsonError(404, "no such café");
    auto server = ServerConnection(cafe->record.ovela_id);
    if (!server) return JsonError(409, "the café's server is not connected");
    // The answer carries the id of the connection that was pinged.
    server->Ping();
    Json::Value answer;
    answer["sent"] = true;
    answer["connection"] = static_cast<Json::UInt64>(server->id());
    return JsonAnswer(200, answer);
  });

  // Sends an action to the café's server and waits for answers to that action.
  server_->Handle("POST", "/standin/command", [this](const HttpRequest& request) {
    auto body = ParseJson(request.body);
    if (!body || !body->isObject() || !(*body)["action"].isString()) {
      return JsonError(400, "{\"action\": text, \"data\": …} expected");
    }
    std::string action = (*body)["action"].asString();
    // wanted defaults to 1, and negative counts become 0. With 0 the wait ends at once and the
    // answer lists whatever has already matched.
    size_t wanted = (*body)["answers"].isIntegral() ? std::max(0, (*body)["answers"].asInt()) : 1;
    int timeout_ms = (*body)["timeout_ms"].isIntegral() ? (*body)["timeout_ms"].asInt() : 10000;
    // Clamped to 0..120000 ms: 500000 becomes 120000 and -5 becomes 0.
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
    // The count before sending marks where this command's answers start, so answers that arrived
    // earlier are never counted.
    size_t first = answers_[ovela_id].size();
    SendRelayCommand(*server, JsonText(message));
    // Keeps only answers after first whose action equals this command's action. A simultaneous
    // command with the same action to the same café sees those answers too.
    auto matching = [&] {
      Json::Value found(Json::arrayValue);
      const auto& list = answers_[ovela_id];
      for (size_t i = first; i < list.size(); ++i) {
        if (list[i]["action"].isString() && list[i]["action"].asString() == action)
          found.append(list[i]);
      }
      return found;
    };
    // wait_for releases mu_ while waiting and checks the predicate again on each notification of
    // answers_cv_. With wanted 2 and timeout 10000, it returns at the second matching answer or
    // after 10 s.
    answers_cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                         [&] { return matching().size() >= wanted; });
    Json::Value answer;
    answer["answers"] = matching();
    // complete is false when the timeout passed with fewer matching answers than wanted.
    answer["complete"] = answer["answers"].size() >= wanted;
    return JsonAnswer(200, answer);
  });
}

}  // namespace corvane::standin
