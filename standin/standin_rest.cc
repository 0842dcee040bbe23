// The cloud's REST endpoints as the café server calls them:
//   /api/gamecenter.php  action=servercode&license=… (no credentials) | configuration
//   /api/gamelist.php    type=get-gamelist (full, or by ids) | download-bt | upload-bt
//   /api/upgrade.php     type=update-status (JSON reports)
//   /api/clientapi.php   type=ovela_js | icon | poster | picture (ovela_id, t, sid checked)
#include <ctime>
#include <fstream>
#include <sstream>

#include "platform/ascii.h"
#include "standin/standin.h"
#include "standin/text_util.h"
#include "standin/torrent.h"

namespace corvane::standin {
namespace {

// Body of every 401 from the credential checks; the ClientApi session check answers kSessionText
// with 403 instead.
constexpr char kRefusedText[] = "Invalid license or password";
constexpr char kSessionText[] = "Invalid session";
// What a failing cloud front end sends instead of XML: text with broken markup.
constexpr char kNotXmlText[] = "Service unavailable: <b>database error\n";

// Unix time in seconds, used for upload dates and report receipt times.
int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

// Builds one XML attribute with its leading blank, so attributes chain directly after the element
// name: Attr("ID", 7) gives ID="7" preceded by a space.
std::string Attr(const char* name, const std::string& value) {
  return std::string(" ") + name + "=\"" + XmlEscape(value) + "\"";
}
std::string Attr(const char* name, int64_t value) { return Attr(name, std::to_string(value)); }

// Wraps a status or error text in the Idc result element that the list, upload and unknown-type
// answers share.
std::string XmlResult(const std::string& text) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Idc><result>" + XmlEscape(text) +
         "</result></Idc>\n";
}

// Reads a number sent either as a JSON integer or as text. "12" and 12 both give 12, "12abc" gives
// 12, and anything else, null included, gives 0.
int64_t JsonInt(const Json::Value& v) {
  if (v.isIntegral()) return v.asInt64();
  if (v.isString()) return std::strtoll(v.asCString(), nullptr, 10);
  return 0;
}

// Text counterpart of JsonInt: integers become their decimal text, and values that are neither
// string nor integer become "".
std::string JsonString(const Json::Value& v) {
  if (v.isString()) return v.asString();
  if (v.isIntegral()) return std::to_string(v.asInt64());
  return "";
}

// Comma-separated ids; anything that is not a positive number is skipped.
std::vector<int32_t> ParseIds(const std::string& text) {
  std::vector<int32_t> ids;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    // "3,abc,-1,7" yields {3, 7}: strtol turns "abc" into 0, and both it and -1 fail the positive
    // test, as does anything above INT32_MAX.
    long v = std::strtol(item.c_str(), nullptr, 10);
    if (v > 0 && v <= INT32_MAX) ids.push_back(static_cast<int32_t>(v));
  }
  return ids;
}

// One multipart part: the name and filename from its headers, its own Content-Type, and the raw
// bytes between its blank line and the next delimiter.
struct FormPart {
  std::string name;
  std::string filename;
  std::string content_type;
  std::string content;
};

// multipart/form-data: "--<boundary>\r\n<headers>\r\n\r\n<content>\r\n" … "--<boundary>--".
std::optional<std::vector<FormPart>> ParseMultipart(const std::string& content_type,
                                                    const std::string& body) {
  size_t at = content_type.find("boundary=");
  if (at == std::string::npos) return std::nullopt;
  // The boundary runs from after "boundary=" to the next ';', with surrounding quotes dropped. An
  // empty boundary or one over 200 characters rejects the whole body.
  std::string boundary = content_type.substr(at + 9);
  if (!boundary.empty() && boundary.front() == '"') {
    boundary = boundary.substr(1, boundary.find('"', 1) - 1);
  }
  boundary = boundary.substr(0, boundary.find(';'));
  if (boundary.empty() || boundary.size() > 200) return std::nullopt;
  std::string delimiter = "--" + boundary;
  std::vector<FormPart> parts;
  // Text before the first delimiter is skipped. Each turn steps past a delimiter, where "--" ends
  // the form and anything but CRLF makes it malformed.
  size_t pos = body.find(delimiter);
  if (pos == std::string::npos) return std::nullopt;
  while (true) {
    pos += delimiter.size();
    if (body.compare(pos, 2, "--") == 0) return parts;  // closing delimiter
    if (body.compare(pos, 2, "\r\n") != 0) return std::nullopt;
    pos += 2;
    size_t head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string::npos) return std::nullopt;
    std::string head = body.substr(pos, head_end - pos);
    // The content ends at the CRLF before the next delimiter, so that CRLF is not part of the
    // content. pos is then set two past it, onto the delimiter, for the next turn.
    size_t next = body.find("\r\n" + delimiter, head_end + 4);
    if (next == std::string::npos) return std::nullopt;
    FormPart part;
    part.content = body.substr(head_end + 4, next - head_end - 4);
    auto quoted = [&](const std::string& key) -> std::string {
      size_t k = head.find(key + "=\"");
      if (k == std::string::npos) return "";
      size_t start = k + key.size() + 2;
      size_t end = head.find('"', start);
      return end == std::string::npos ? "" : head.substr(start, end - start);
    };
    // The leading blank keeps the search from matching the tail of filename=.
    part.name = quoted(" name");
    part.filename = quoted("filename");
    if (size_t k = head.find("\r\nContent-Type: "); k != std::string::npos) {
      size_t start = k + 16;
      part.content_type = head.substr(start, head.find("\r\n", start) - start);
    }
    // A part without a name rejects the whole form, as does a 65th part.
    if (part.name.empty()) return std::nullopt;
    parts.push_back(std::move(part));
    if (parts.size() > 64) return std::nullopt;
    pos = next + 2;
  }
}

// Looks up a configure entry by exact name, with the first match winning. A missing entry gives
// "", so a default path built from it starts with a bare backslash.
std::string ConfigureValue(const CafeRecord& cafe, const std::string& name) {
  for (const auto& [key, value] : cafe.configure) {
    if (key == name) return value;
  }
  return "";
}

}  // namespace

void CStandin::RegisterRest() {
  server_->Handle("GET", "/api/gamecenter.php",
                  [this](const HttpRequest& r) { return GameCenter(r); });
  server_->Handle("*", "/api/gamelist.php", [this](const HttpRequest& r) { return GameList(r); });
  server_->Handle("POST", "/api/upgrade.php", [this](const HttpRequest& r) { return Upgrade(r); });
  server_->Handle("GET", "/api/clientapi.php",
                  [this](const HttpRequest& r) { return ClientApi(r); });
  RegisterMenuApi();
  server_->HandleAny([](const HttpRequest&) { return HttpResponse::Text(404, "Not found\n"); });
}

// Callers hold mu_. The 401 refusal and its Basic challenge are filled in first, so each failing
// path only returns nullptr. Credentials split at the first colon, so "cafe1:pa:ss" gives account
// "cafe1" and password "pa:ss". refuse_account fails every request.
CStandin::Cafe* CStandin::Authenticate(const HttpRequest& request, HttpResponse* refusal) {
  *refusal = HttpResponse::Text(401, kRefusedText);
  refusal->SetHeader("WWW-Authenticate", "Basic realm=\"vaz\"");
  if (failures_.refuse_account) return nullptr;
  std::string header = request.Header("Authorization");
  if (header.rfind("Basic ", 0) != 0) return nullptr;
  auto decoded = Base64Decode(header.substr(6));
  if (!decoded) return nullptr;
  size_t colon = decoded->find(':');
  if (colon == std::string::npos) return nullptr;
  std::string name = decoded->substr(0, colon);
  std::string password = decoded->substr(colon + 1);
  for (Cafe& cafe : cafes_) {
    if (cafe.record.account == name && cafe.record.password == password) return &cafe;
  }
  return nullptr;
}

// Applies the answer-wide failure switches and encodings. It locks mu_ itself, which is why every
// caller releases its lock first. empty_answers clears the body before the digest, so the MD5
// matches the empty body. wrong_md5 digests the body plus "#", so the header never matches.
HttpResponse CStandin::Finish(const HttpRequest& request, HttpResponse response) {
  bool wrong_md5 = false;
  {
    std::lock_guard lock(mu_);
    if (failures_.empty_answers) response.body.clear();
    wrong_md5 = failures_.wrong_md5;
  }
  // Only 200 answers get Content-MD5, and it covers the uncompressed body because gzip is applied
  // afterwards.
  if (response.status == 200) {
    std::string digest = Md5Raw(wrong_md5 ? response.body + "#" : response.body);
    response.SetHeader("Content-MD5", Base64Encode(digest));
  }
  // Gzip is applied only when the client lists gzip and there is a body; an empty body stays plain
  // and without Content-Encoding.
  if (request.Header("Accept-Encoding").find("gzip") != std::string::npos &&
      !response.body.empty()) {
    response.body = Gzip(response.body);
    response.SetHeader("Content-Encoding", "gzip");
  }
  return response;
}

// Cloud fields come from the catalogue record and local ones from the café's state,
// default-constructed when the café has none. The café's size is used only when known and at the
// cloud version: cloud version 3 with size 1000 and local version 3 with size 980 gives 980, while
// local version 2 gives 1000.
std::string CStandin::PackageXml(const GameRecord& game, const Cafe& cafe) const {
  LocalGameState local;
  auto it = cafe.local.find(game.id);
  if (it != cafe.local.end()) local = it->second;
  int64_t size_k =
      local.size_k >= 0 && local.local_version == game.version ? local.size_k : game.size_k;
  std::string xml = "<Package";
  xml += Attr("ID", game.id);
  xml += Attr("UpdateDate", game.update_date);
  xml += Attr("Name", game.name);
  xml += Attr("Class", game.class_name);
  xml += Attr("SizeK", size_k);
  xml += Attr("RunExe", game.run_exe);
  xml += Attr("AutoUpdate", game.auto_update);
  xml += Attr("Priority", game.priority);
  xml += Attr("CmdParam", game.cmd_param);
  xml += Attr("Version", game.version);
  xml += Attr("Recommended", game.recommended);
  xml += Attr("SaveData", game.save_data);
  xml += Attr("ShowMode", game.show_mode);
  xml += Attr("Hot", game.hot);
  xml += Attr("Sha1Hash", game.sha1_hash);
  xml += Attr("Provider", game.provider);
  xml += Attr("MatchOnly", game.match_only);
  xml += Attr("MatchFiles", game.match_files);
  xml += Attr("GameType", game.game_type);
  xml += Attr("LocalPath", local.local_path);
  xml += Attr("LocalVersion", local.local_version);
  xml += Attr("LocalUpdateDate", local.local_update_date);
  xml += Attr("Favorite", local.favorite);
  xml += Attr("Rating", game.rating);
  xml += Attr("HasLicense", game.has_license);
  xml += Attr("LocalHot", local.local_hot);
  xml += Attr("SteamAppId", game.steam_app_id);
  xml += "/>\n";
  return xml;
}

// servercode needs no credentials: the license is matched against account names. With
// refuse_account set or no match it answers 401 without Finish, so that refusal has neither MD5
// nor gzip.
HttpResponse CStandin::GameCenter(const HttpRequest& request) {
  std::unique_lock lock(mu_);
  if (request.QueryParam("action") == "servercode") {
    std::string license = request.QueryParam("license");
    for (const Cafe& cafe : cafes_) {
      if (cafe.record.account == license && !failures_.refuse_account) {
        std::string xml =
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<gamecenter-configure>"
            "<license_server_code>" +
            XmlEscape(cafe.record.server_code) + "</license_server_code></gamecenter-configure>\n";
        lock.unlock();
        return Finish(request, HttpResponse::Xml(200, xml));
      }
    }
    return HttpResponse::Text(401, kRefusedText);
  }
  // Authenticate runs under the lock held since the start; a refusal is returned as is, without
  // Finish.
  HttpResponse refusal;
  Cafe* cafe = Authenticate(request, &refusal);
  if (cafe == nullptr) return refusal;
  const CafeRecord& r = cafe->record;
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<gamecenter-configure>"
      "<license_server_code>" +
      XmlEscape(r.server_code) +
      "</license_server_code>"
      "<license_ovela_id>" +
      std::to_string(r.ovela_id) +
      "</license_ovela_id>"
      "<t>" +
      std::to_string(r.t) + "</t><sid>" + XmlEscape(r.sid) +
      "</sid>"
      "</gamecenter-configure>\n";
  // The config failure switches exclude each other in this order: config_empty wins over
  // config_not_xml, which wins over config_no_configure, which swaps the root for a status
  // document.
  if (failures_.config_empty) {
    xml.clear();
  } else if (failures_.config_not_xml) {
    xml = kNotXmlText;
  } else if (failures_.config_no_configure) {
    xml =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<gamecenter-status><result>0</result>"
        "</gamecenter-status>\n";
  }
  lock.unlock();
  return Finish(request, HttpResponse::Xml(200, xml));
}

// Authentication comes before the type, so every type, upload included, needs Basic credentials.
// Refusals, the 405 and the missing-torrent 404 skip Finish.
HttpResponse CStandin::GameList(const HttpRequest& request) {
  std::unique_lock lock(mu_);
  HttpResponse refusal;
  Cafe* cafe = Authenticate(request, &refusal);
  if (cafe == nullptr) return refusal;
  std::string type = request.QueryParam("type");

  if (type == "upload-bt" && request.method == "POST") {
    // Upload changes games_, uploads_ and the café's state, so it runs under the lock; Finish is
    // called only after unlocking.
    HttpResponse answer = Upload(*cafe, request);
    lock.unlock();
    return Finish(request, std::move(answer));
  }
  if (request.method != "GET") return HttpResponse::Text(405, "Method not allowed\n");

  if (type == "download-bt") {
    // With several records of one id the last wins. An id with no record leaves the path empty,
    // which answers 404 like an unreadable or empty file.
    long id = std::strtol(request.QueryParam("id").c_str(), nullptr, 10);
    std::filesystem::path torrent_file;
    for (const GameRecord& game : games_) {
      if (game.id == id) torrent_file = game.torrent_file;
    }
    lock.unlock();  // the file is read without the lock
    std::ifstream in(torrent_file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    if (torrent_file.empty() || !in || bytes.empty()) {
      return HttpResponse::Text(404, "No torrent for this id\n");
    }
    return Finish(request, HttpResponse::Text(200, std::move(bytes), "application/x-bittorrent"));
  }
  if (type != "get-gamelist") {
    lock.unlock();
    return Finish(request, HttpResponse::Xml(200, XmlResult("Unknown request type")));
  }

  std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Idc>\n";
  // Packages follow the order of the ids, so "7,3" lists 7 before 3 and "5,5" lists 5 twice.
  // Unknown ids are skipped, and if none is found the answer is "No such game".
  if (request.HasQueryParam("ids")) {
    // A list by ids never carries Classes: the café would drop every package not listed.
    std::vector<int32_t> ids = ParseIds(request.QueryParam("ids"));
    std::string packages;
    for (int32_t id : ids) {
      for (const GameRecord& game : games_) {
        if (game.id == id) packages += PackageXml(game, *cafe);
      }
    }
    if (packages.empty()) {
      lock.unlock();
      return Finish(request, HttpResponse::Xml(200, XmlResult("No such game")));
    }
    xml += "<Packages>\n" + packages + "</Packages>\n</Idc>\n";
  } else {
    long last_class_date =
        std::strtol(request.QueryParam("lastclassupdatedate").c_str(), nullptr, 10);
    // Each configure pair becomes an element named by its key, with only the value escaped.
    if (!failures_.list_no_configure) {
      xml += "<configure>";
      for (const auto& [name, value] : cafe->record.configure) {
        xml += "<" + name + ">" + XmlEscape(value) + "</" + name + ">";
      }
      xml += "</configure>\n";
    }
    xml += "<Packages>\n";
    for (const GameRecord& game : games_) xml += PackageXml(game, *cafe);
    xml += "</Packages>\n<Classes>\n";
    for (const ClassRecord& c : classes_) {
      // A class icon is sent only when the class has one and it is newer than the café's. With
      // lastclassupdatedate=100, a class dated 120 sends its Base64 icon and date, while one dated
      // 90 sends an empty Icon and UpdateDate 0.
      bool send_icon = !c.icon_png.empty() && c.update_date > last_class_date;
      xml += "<Class" + Attr("Name", c.name) +
             Attr("Icon", send_icon ? Base64Encode(c.icon_png) : "") +
             Attr("UpdateDate", send_icon ? c.update_date : 0) + "/>\n";
    }
    xml += "</Classes>\n</Idc>\n";
    // The list failure switches act on the full list only; a list by ids is never emptied or
    // replaced.
    if (failures_.list_empty) {
      xml.clear();
    } else if (failures_.list_not_xml) {
      xml = kNotXmlText;
    }
  }
  lock.unlock();
  return Finish(request, HttpResponse::Xml(200, xml));
}

namespace {

// The café server's upload form, checked byte for byte: its client, the declared length, the
// four parts in their order and the closing delimiter as the last bytes.
std::string UploadFormError(const HttpRequest& request, const std::vector<FormPart>& parts) {
  if (request.Header("User-Agent") != "QxHttp(0.9/;p)") return "unexpected user agent";
  if (request.Header("Content-Length") != std::to_string(request.body.size())) {
    return "Content-Length does not count the body";
  }
  std::string content_type = request.Header("Content-Type");
  // The boundary here is the whole rest of Content-Type. The body must end with it as the closing
  // delimiter plus CRLF.
  std::string boundary = content_type.substr(content_type.find("boundary=") + 9);
  if (!request.body.ends_with("\r\n--" + boundary + "--\r\n")) return "body not closed";
  const char* names[] = {"SizeK", "Sha1Hash", "Submit", "BtFile"};
  if (parts.size() != std::size(names)) return "expected 4 parts";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (parts[i].name != names[i]) return std::string("part ") + names[i] + " out of order";
  }
  // SizeK must be all decimal digits and Submit must carry the literal text "Submit"; Sha1Hash is
  // checked later, against the torrent.
  const std::string& size_k = parts[0].content;
  if (size_k.empty() || size_k.find_first_not_of("0123456789") != std::string::npos) {
    return "SizeK is not a decimal number";
  }
  if (parts[2].content != "Submit") return "Submit is not \"Submit\"";
  if (parts[3].filename.empty() || parts[3].content_type.empty()) {
    return "BtFile without filename or Content-Type";
  }
  return "";
}

}  // namespace

// Called by GameList with mu_ held. Every rejection answers 200 with an XML result text rather
// than an HTTP error, so the reason is read from the body.
HttpResponse CStandin::Upload(Cafe& cafe, const HttpRequest& request) {
  auto parts = ParseMultipart(request.Header("Content-Type"), request.body);
  if (!parts) return HttpResponse::Xml(200, XmlResult("Malformed upload"));
  if (std::string form_error = UploadFormError(request, *parts); !form_error.empty()) {
    return HttpResponse::Xml(200, XmlResult("Malformed upload: " + form_error));
  }
  const std::string& size_text = (*parts)[0].content;
  const std::string& hash = (*parts)[1].content;
  const std::string& torrent = (*parts)[3].content;
  std::string error;
  auto info = ReadTorrent(torrent, &error);
  if (!info) return HttpResponse::Xml(200, XmlResult("Bad torrent: " + error));
  // The form's hash is lower-cased before the exact comparison with the torrent's info hash.
  if (ToLowerAscii(hash) != info->info_hash) {
    return HttpResponse::Xml(200, XmlResult("Sha1Hash does not match the torrent"));
  }
  // The query id names the café's own package. Its entry from the last sync_all_games report, if
  // any, supplies the name, class, launch fields and local path.
  int32_t local_id =
      static_cast<int32_t>(std::strtol(request.QueryParam("id").c_str(), nullptr, 10));

  GameRecord game;
  // Cloud ids come from a counter, so each upload becomes a new catalogue record, even for the
  // same torrent sent again.
  game.id = next_cloud_id_++;
  game.name = info->name;
  game.class_name = "Uploaded";
  std::string local_path;
  auto reported = cafe.reported.find(local_id);
  if (reported != cafe.reported.end()) {
    const Json::Value& r = reported->second;
    if (!JsonString(r["pkg_name"]).empty()) game.name = JsonString(r["pkg_name"]);
    if (!JsonString(r["pkg_idc_class"]).empty()) game.class_name = JsonString(r["pkg_idc_class"]);
    game.run_exe = JsonString(r["pkg_run_exe"]);
    game.cmd_param = JsonString(r["pkg_cmd_param"]);
    game.save_data = JsonString(r["pkg_save_data"]);
    game.match_only = static_cast<int32_t>(JsonInt(r["pkg_match_only"]));
    game.match_files = JsonString(r["pkg_match_files"]);
    local_path = JsonString(r["pkg_local_path"]);
  }
  if (local_path.empty()) {
    // The file name is the torrent's logical path in the game folder:
    // "E:\Local\Game\QxPkg.torrent".
    const std::string& file_name = (*parts)[3].filename;
    // Only a drive-letter path counts. "E:\Local\Game\QxPkg.torrent" gives "E:\Local\Game", while
    // a bare "QxPkg.torrent" or a path starting with two backslashes leaves local_path empty.
    size_t slash = file_name.find_last_of('\\');
    if (slash != std::string::npos && slash >= 2 && file_name[1] == ':') {
      local_path = file_name.substr(0, slash);
    }
  }
  // Last fallback is game_drive, class and name: an unreported upload named Sample with game_drive
  // "D:" gets "D:\Uploaded\Sample".
  if (local_path.empty()) {
    local_path =
        ConfigureValue(cafe.record, "game_drive") + "\\" + game.class_name + "\\" + game.name;
  }
  game.version = 1;
  game.update_date = Now();
  game.sha1_hash = info->info_hash;
  // SizeK from the form wins; the torrent's total size in KiB is used only for an empty SizeK.
  game.size_k =
      size_text.empty() ? info->total_size / 1024 : std::strtoll(size_text.c_str(), nullptr, 10);
  game.auto_update = 0;
  std::filesystem::path folder = options_.data / "uploads";
  std::error_code ec;
  // create_directories reports into ec instead of throwing. The torrent is then written to
  // uploads/<cloud id>.torrent under the data folder, replacing any file of that name.
  std::filesystem::create_directories(folder, ec);
  game.torrent_file = folder / (std::to_string(game.id) + ".torrent");
  std::ofstream out(game.torrent_file, std::ios::binary | std::ios::trunc);
  out.write(torrent.data(), static_cast<std::streamsize>(torrent.size()));
  out.close();

  // The café is recorded as holding the upload at the cloud version. Its next game list therefore
  // shows the package as local and current, with the form's size.
  LocalGameState& local = cafe.local[game.id];
  local.local_path = local_path;
  local.local_version = game.version;
  local.local_update_date = game.update_date;
  local.size_k = game.size_k;

  Json::Value record;
  record["account"] = cafe.record.account;
  record["local_id"] = local_id;
  record["cloud_id"] = game.id;
  record["name"] = game.name;
  record["class"] = game.class_name;
  record["sha1"] = game.sha1_hash;
  record["size_k"] = static_cast<Json::Int64>(game.size_k);
  record["file_name"] = (*parts)[3].filename;
  record["torrent_bytes"] = static_cast<Json::Int64>(torrent.size());
  record["local_path"] = local_path;
  // The record is kept in uploads_, and the answer lists the new package as PackageXml renders it
  // for this café.
  uploads_.push_back(record);
  games_.push_back(game);

  std::string xml =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Idc><result>Ok</result>\n<Packages>\n" +
      PackageXml(game, cafe) + "</Packages>\n</Idc>\n";
  return HttpResponse::Xml(200, xml);
}

// Holds mu_ throughout, Authenticate included. No answer here goes through Finish, so report
// answers get neither Content-MD5 nor gzip.
HttpResponse CStandin::Upgrade(const HttpRequest& request) {
  std::lock_guard lock(mu_);
  HttpResponse refusal;
  Cafe* cafe = Authenticate(request, &refusal);
  if (cafe == nullptr) return refusal;
  if (request.QueryParam("type") != "update-status") {
    return HttpResponse::Json(400, "{\"result\":0,\"message\":\"unknown type\"}");
  }
  auto body = ParseJson(request.body);
  if (!body || !body->isObject()) {
    return HttpResponse::Json(400, "{\"result\":0,\"message\":\"not a JSON object\"}");
  }
  // The café writes every report with the compact writer: no blanks, members in name order,
  // one line feed after the text.
  if (request.body != JsonText(*body) + "\n") {
    // A body that parses but differs from the re-serialised text is refused, such as {"a": 1} with
    // its blank or {"b":1,"a":2} with members out of order.
    return HttpResponse::Json(400, "{\"message\":\"not the compact form\",\"result\":0}");
  }
  if (JsonString((*body)["type"]) == "sync_all_games") {
    // One game per report, in "local" for ids up to 9999 and in "downloaded" for cloud ids.
    const Json::Value& local = (*body)["local"];
    const Json::Value& downloaded = (*body)["downloaded"];
    const Json::Value& list = local.isNull() ? downloaded : local;
    // Exactly one of local and downloaded must be present, holding one game whose id falls on that
    // list's side of 9999. A local list of [{"pkg_id": 42}] passes; a downloaded list with id 42,
    // or a report with both lists, fails.
    const bool shape_ok = local.isNull() != downloaded.isNull() && list.isArray() &&
                          list.size() == 1 &&
                          (JsonInt(list[0]["pkg_id"]) <= 9999) == !local.isNull();
    if (!shape_ok) {
      return HttpResponse::Json(400, "{\"message\":\"not one game in its list\",\"result\":0}");
    }
  }
  // Every report that passes the checks is stored before it is applied. This includes reports of
  // unknown types, which change nothing else.
  Json::Value record;
  record["account"] = cafe->record.account;
  record["received"] = static_cast<Json::Int64>(Now());
  record["body"] = *body;
  reports_.push_back(record);

  std::string type = JsonString((*body)["type"]);
  auto game_of = [&](int32_t id) -> const GameRecord* {
    for (const GameRecord& game : games_) {
      if (game.id == id) return &game;
    }
    return nullptr;
  };
  // Builds the path from game_drive, class and name, or gives "" for an id outside the catalogue.
  auto default_path = [&](int32_t id) {
    const GameRecord* game = game_of(id);
    if (game == nullptr) return std::string();
    return ConfigureValue(cafe->record, "game_drive") + "\\" + game->class_name + "\\" + game->name;
  };
  // game_info_changed updates version, date and size, but sets the path only when the café has
  // none yet; ids of zero or below are skipped.
  if (type == "game_info_changed") {
    for (const Json::Value& g : (*body)["games"]) {
      int32_t id = static_cast<int32_t>(JsonInt(g["pkg_id"]));
      if (id <= 0) continue;
      LocalGameState& local = cafe->local[id];
      local.local_version = JsonInt(g["pkg_local_version"]);
      local.local_update_date = JsonInt(g["pkg_local_update_date"]);
      local.size_k = JsonInt(g["pkg_size_k"]);
      if (local.local_path.empty()) local.local_path = default_path(id);
    }
  } else if (type == "sync_all_games") {
    // sync_all_games replaces each listed game's local state outright and keeps the raw entry in
    // reported, which a later upload of that local id reads.
    for (const char* list : {"downloaded", "local"}) {
      for (const Json::Value& g : (*body)[list]) {
        int32_t id = static_cast<int32_t>(JsonInt(g["pkg_id"]));
        if (id <= 0) continue;
        cafe->reported[id] = g;
        LocalGameState& local = cafe->local[id];
        local.local_path = JsonString(g["pkg_local_path"]);
        local.local_version = JsonInt(g["pkg_local_version"]);
        local.local_update_date = JsonInt(g["pkg_local_update_date"]);
        local.size_k = JsonInt(g["pkg_size_k"]);
        local.favorite = JsonInt(g["pkg_favorite"]);
      }
    }
  } else if (type == "del_games") {
    // Each id is dropped from both the local state and the reported entries; unknown ids are
    // ignored.
    for (const Json::Value& id : (*body)["ids"]) {
      cafe->local.erase(static_cast<int32_t>(JsonInt(id)));
      cafe->reported.erase(static_cast<int32_t>(JsonInt(id)));
    }
  } else if (type == "add_as_idc") {
    // add_as_idc marks a catalogue game as held at the cloud version at the given path; an unknown
    // id answers 200 with result 0.
    int32_t id = static_cast<int32_t>(JsonInt((*body)["pkg_id"]));
    const GameRecord* game = game_of(id);
    if (game == nullptr)
      return HttpResponse::Json(200, "{\"message\":\"No such game\",\"result\":0}");
    LocalGameState& local = cafe->local[id];
    local.local_path = JsonString((*body)["pkg_local_path"]);
    local.local_version = game->version;
    local.local_update_date = Now();
  }
  return HttpResponse::Json(200, "{\"result\":1}");
}

// A café is identified by ovela_id, t and sid together, each compared as query text, so "007" does
// not match ovela_id 7. refuse_account answers 403 before any lookup.
HttpResponse CStandin::ClientApi(const HttpRequest& request) {
  std::unique_lock lock(mu_);
  if (failures_.refuse_account) return HttpResponse::Text(403, kSessionText);
  const Cafe* cafe = nullptr;
  for (const Cafe& c : cafes_) {
    if (request.QueryParam("ovela_id") == std::to_string(c.record.ovela_id) &&
        request.QueryParam("t") == std::to_string(c.record.t) &&
        request.QueryParam("sid") == c.record.sid) {
      cafe = &c;
    }
  }
  if (cafe == nullptr) return HttpResponse::Text(403, kSessionText);
  std::string type = request.QueryParam("type");
  if (type == "ovela_js") {
    // The stamp is recorded before the comparison, so the test API sees it even for a 304, which
    // returns without Finish.
    NoteMenuScriptRequestLocked(request.QueryParam("ovela_js_update_time"));
    if (request.QueryParam("ovela_js_update_time") == std::to_string(menu_update_time_)) {
      return HttpResponse::Text(304, "");  // nothing new: the café keeps its file
    }
    std::string js = MenuScriptLocked(*cafe);
    lock.unlock();
    return Finish(request, HttpResponse::Text(200, js, "application/javascript; charset=utf-8"));
  }
  std::string id = request.QueryParam("id");
  uint32_t colour = 0;
  int width = 64, height = 64;
  if (type == "icon" || type == "poster") {
    long game_id = std::strtol(id.c_str(), nullptr, 10);
    // MenuNamesGameLocked accepts ids of the catalogue or of the menu's theGames.
    if (!MenuNamesGameLocked(game_id)) return HttpResponse::Text(404, "No such game\n");
    // The colour depends on the id alone and is masked to 24 bits, so a game always gets the same
    // icon and poster colour.
    colour = static_cast<uint32_t>(game_id * 2654435761u) & 0xFFFFFF;
    if (type == "poster") {
      width = 120;
      height = 160;
    }
  } else if (type == "picture") {
    if (id.empty()) return HttpResponse::Text(404, "No such picture\n");
    // A picture's colour hashes the from value followed by the id, giving one fixed colour for
    // each pair.
    for (char c : request.QueryParam("from") + id)
      colour = colour * 31 + static_cast<unsigned char>(c);
    colour &= 0xFFFFFF;
  } else {
    return HttpResponse::Text(400, "Unknown request type\n");
  }
  std::string picture = MakePng(width, height, colour);
  // The failure key is "icon:10001" or "poster:10001" for games and "<from>:<id>" for pictures,
  // matching the picture_failures keys. MenuPictureLocked also counts the request and pads the
  // PNG.
  const std::string key = (type == "picture" ? request.QueryParam("from") : type) + ":" + id;
  if (auto failure = MenuPictureLocked(key, &picture)) return *failure;
  lock.unlock();
  return Finish(request, HttpResponse::Text(200, std::move(picture), "image/png"));
}

}  // namespace corvane::standin
