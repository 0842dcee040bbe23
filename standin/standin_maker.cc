/*
 * Stands in for a maker's update server: one host serves a description XML and one named
 * installer, both set at run time through a JSON test API that also reports what was asked.
 * Register binds the three routes to this object. Every handler and setter shares the description,
 * installer, cut limit, query log and download count under mu_. The two public routes answer only
 * requests for Host(), while the test API answers on any host.
 */
#include "standin/standin_maker.h"

#include <json/json.h>

#include "platform/ascii.h"
#include "standin/text_util.h"

namespace corvane::standin {
namespace {

// Installer strips exactly this prefix from the path; sizeof counts the terminating NUL, hence the
// minus one.
constexpr char kFilesPrefix[] = "/updatesystem/files/";

// Content-MD5 carries the Base64 of the raw 16-byte digest of the body, not its hex text.
HttpResponse WithMd5(HttpResponse response) {
  response.SetHeader("Content-MD5", Base64Encode(Md5Raw(response.body)));
  return response;
}

}  // namespace

CMakerUpdateService::CMakerUpdateService(std::string domain) : domain_(std::move(domain)) {}

void CMakerUpdateService::Register(CHttpsServer& server) {
  server.Handle("GET", "/updatesystem/update.php",
                [this](const HttpRequest& r) { return Description(r); });
  server.HandlePrefix("GET", kFilesPrefix, [this](const HttpRequest& r) { return Installer(r); });
  server.Handle("*", "/standin/maker", [this](const HttpRequest& r) { return TestApi(r); });
}

void CMakerUpdateService::SetDescription(std::string xml) {
  std::lock_guard lock(mu_);
  description_ = std::move(xml);
}

void CMakerUpdateService::SetInstaller(std::string name, std::string bytes) {
  std::lock_guard lock(mu_);
  installer_name_ = std::move(name);
  installer_ = std::move(bytes);
}

void CMakerUpdateService::SetCutAfter(std::optional<size_t> bytes) {
  std::lock_guard lock(mu_);
  cut_after_ = bytes;
}

std::vector<std::string> CMakerUpdateService::Queries() const {
  std::lock_guard lock(mu_);
  return queries_;
}

int CMakerUpdateService::Downloads() const {
  std::lock_guard lock(mu_);
  return downloads_;
}

HttpResponse CMakerUpdateService::Description(const HttpRequest& request) {
  // The host is checked before locking, and a request for another host is not logged. Otherwise
  // the query is kept even when no description is set, so a test also sees requests that got 404.
  if (!EqualsIgnoreAsciiCase(request.host, Host())) return HttpResponse::Text(404, "not found");
  std::lock_guard lock(mu_);
  queries_.push_back(request.query);
  if (!description_) return HttpResponse::Text(404, "no description");
  return WithMd5(HttpResponse::Xml(200, *description_));
}

HttpResponse CMakerUpdateService::Installer(const HttpRequest& request) {
  if (!EqualsIgnoreAsciiCase(request.host, Host())) return HttpResponse::Text(404, "not found");
  std::lock_guard lock(mu_);
  // For "/updatesystem/files/setup.exe" the name is "setup.exe". An unset installer name never
  // matches, and only a matching request counts as a download.
  const std::string name = request.path.substr(sizeof kFilesPrefix - 1);
  if (installer_name_.empty() || name != installer_name_) return HttpResponse::Text(404, "no file");
  ++downloads_;
  HttpResponse response = HttpResponse::Text(200, installer_, "application/octet-stream");
  response.abort_after_body_bytes = cut_after_;
  return response;
}

HttpResponse CMakerUpdateService::TestApi(const HttpRequest& request) {
  if (request.method == "POST") {
    Json::Value body;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    if (!reader->parse(request.body.data(), request.body.data() + request.body.size(), &body,
                       &errors) ||
        !body.isObject()) {
      return HttpResponse::Json(400, "{\"error\":\"body is not a JSON object\"}");
    }
    if (body.isMember("description")) SetDescription(body["description"].asString());
    // Either key replaces both fields, and a missing one reads as "". So {"installer": "abc"}
    // leaves the name empty, and every file request then answers 404.
    if (body.isMember("installer_name") || body.isMember("installer")) {
      SetInstaller(body["installer_name"].asString(), body["installer"].asString());
    }
    if (body.isMember("cut_after")) {
      // A negative count clears the cut, so -1 sends the installer whole; 500 stops the body after
      // 500 bytes.
      const Json::Int64 cut = body["cut_after"].asInt64();
      SetCutAfter(cut < 0 ? std::nullopt : std::optional<size_t>(static_cast<size_t>(cut)));
    }
  } else if (request.method != "GET") {
    return HttpResponse::Text(405, "GET or POST");
  }
  // TestApi holds no lock itself: each setter and each reader locks mu_ on its own. A POST falls
  // through to answer the same state as a GET.
  Json::Value state(Json::objectValue);
  state["queries"] = Json::Value(Json::arrayValue);
  for (const std::string& query : Queries()) state["queries"].append(query);
  state["downloads"] = Downloads();
  return HttpResponse::Json(200, Json::writeString(Json::StreamWriterBuilder(), state));
}

}  // namespace corvane::standin
