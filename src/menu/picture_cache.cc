#include "menu/picture_cache.h"

#include <system_error>
#include <unordered_map>
#include <utility>

#include "cloud/cloud_address.h"
#include "host/log.h"
#include "menu/script_values.h"
#include "platform/ascii.h"

namespace corvane {
namespace {

constexpr char kApiPath[] = "/api/clientapi.php?";
constexpr size_t kLoggedIdLimit = 64;

enum class Folder { kPosters, kIcons };

// One picture of an entry: where it goes and how it is asked for.
struct PictureTarget {
  Folder folder;
  const char* file_prefix;  // before the id
  const char* file_suffix;  // after the id
  const char* query_head;   // before "id=<id>"
  bool with_pc_name;        // "&pc_name=corvaneserver" after the café id
  const char* log_text;     // "Download poster" (the id follows in brackets)
};

constexpr PictureTarget kPoster{Folder::kPosters, "",   ".jpg",
                                "type=poster&",   true, "Download poster"};
constexpr PictureTarget kIcon{Folder::kIcons, "", ".png", "type=icon&", true, "Download icon"};
constexpr PictureTarget kMemberGroupIcon{Folder::kIcons, "mg-",
                                         ".png",         "type=picture&from=member_group&",
                                         false,          "Download member group icon"};
constexpr PictureTarget kNewsPicture{
    Folder::kPosters,       "ns-", ".jpg", "type=picture&from=cafe_news&", false,
    "Download news picture"};
constexpr PictureTarget kProductPicture{
    Folder::kPosters, "", ".jpg", "type=picture&from=product&", false, "Download product picture"};
constexpr PictureTarget kProductGroupIcon{Folder::kIcons, "pg-",
                                          ".png",         "type=picture&from=product_group&",
                                          false,          "Download product group icon"};

constexpr char kProductIdWhenAbsent[] = "000";

// The id of an entry as it is compared and written; nullopt when the entry is skipped.
std::optional<std::string> TextId(const Json::Value& entry, const char* member) {
  const Json::Value* id = entry.find(member, member + std::char_traits<char>::length(member));
  if (id == nullptr || id->isNull()) return std::string(kProductIdWhenAbsent);
  if (id->isString()) return id->asString();
  if (id->isIntegral()) return std::to_string(JsonInteger(*id));
  return std::nullopt;
}

// A cloud text fit for one log line.
std::string Printable(const std::string& text) {
  std::string out;
  for (char c : text.substr(0, kLoggedIdLimit)) {
    out += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '?' : c;
  }
  return out;
}

}  // namespace

struct CPictureCache::ArrayKind {
  Json::Value MenuArrays::*array;
  const char* id_member;
  const char* stamp_member;
  const char* has_member;  // null: the kind has no has-picture flag
  bool text_id;            // product ids compare as text, the others as integers
  bool skip_negative;      // product groups
  const PictureTarget* targets[2];
};

bool IsSafePictureId(const std::string& id) {
  if (id.empty()) return false;
  for (char c : id) {
    if (!IsAsciiAlnum(c) && c != '_' && c != '-') return false;
  }
  return true;
}

CPictureCache::CPictureCache(std::filesystem::path posters, std::filesystem::path icons,
                             PictureRequestContext context, IPictureFetcher& fetcher)
    : posters_(std::move(posters)),
      icons_(std::move(icons)),
      context_(std::move(context)),
      fetcher_(fetcher) {}

std::string CPictureCache::Url(const std::string& query) const {
  return CloudUrl(context_.server_code, kApiPath + query);
}

void CPictureCache::Fetch(const std::string& query, const std::filesystem::path& file,
                          const std::string& log_line) {
  // Once per folder and run: the folders are ours, and a stat per picture adds up.
  bool& created = file.parent_path() == posters_ ? posters_created_ : icons_created_;
  if (!created) {
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    created = !ec;
  }
  fetcher_.Fetch(Url(query), file);
  LogActivityText(log_line);
}

void CPictureCache::FetchCafePictures(const Json::Value& settings,
                                      const Json::Value* old_settings) {
  for (const char* name : kCafePictureNames) {
    const std::string stamp_member = std::string(name) + "_update";
    const int64_t stamp = MemberInteger(settings, stamp_member.c_str());
    const bool changed =
        old_settings == nullptr || MemberInteger(*old_settings, stamp_member.c_str()) != stamp;
    const bool logo = std::string_view(name) == "cafe_info_cafe_logo";
    const std::filesystem::path file = posters_ / (std::string(name) + (logo ? ".png" : ".jpg"));
    std::error_code ec;
    if (!changed && std::filesystem::exists(file, ec)) continue;
    const std::string query = std::string("type=picture&from=config&id=") + name +
                              "&ovela_id=" + std::to_string(context_.ovela_id) +
                              "&t=" + std::to_string(context_.t) + "&sid=" + context_.sid;
    Fetch(query, file, std::string("Download config picture [") + name + "]");
  }
}

void CPictureCache::FetchArrays(const MenuArrays& now, const MenuArrays& old) {
  static const ArrayKind kKinds[] = {
      {&MenuArrays::games, "pkg_id", "pkg_update_time", nullptr, false, false, {&kPoster, &kIcon}},
      {&MenuArrays::member_groups,
       "member_group_id",
       "member_group_update",
       "member_group_has_icon",
       false,
       false,
       {&kMemberGroupIcon, nullptr}},
      {&MenuArrays::news,
       "news_id",
       "news_update_time",
       nullptr,
       false,
       false,
       {&kNewsPicture, nullptr}},
      {&MenuArrays::products,
       "product_id",
       "product_update",
       "product_has_image",
       true,
       false,
       {&kProductPicture, nullptr}},
      {&MenuArrays::product_groups,
       "product_group_id",
       "product_group_update",
       "product_group_has_icon",
       false,
       true,
       {&kProductGroupIcon, nullptr}},
  };
  for (const ArrayKind& kind : kKinds) FetchArray(kind, now.*kind.array, old.*kind.array);
}

void CPictureCache::FetchArray(const ArrayKind& kind, const Json::Value& now,
                               const Json::Value& old) {
  if (!now.isArray()) return;
  // The id of an entry, as compared: decimal text of the integer, or the product's text.
  auto id_of = [&kind](const Json::Value& entry) -> std::optional<std::string> {
    if (kind.text_id) return TextId(entry, kind.id_member);
    return std::to_string(MemberInteger(entry, kind.id_member));
  };
  // The stamp of the first old entry of each id.
  std::unordered_map<std::string, int64_t> old_stamps;
  if (old.isArray()) {
    for (const Json::Value& before : old) {
      if (!before.isObject()) continue;
      if (std::optional<std::string> before_id = id_of(before)) {
        old_stamps.emplace(*before_id, MemberInteger(before, kind.stamp_member));
      }
    }
  }
  for (const Json::Value& entry : now) {
    if (!entry.isObject()) continue;
    std::optional<std::string> id = id_of(entry);
    if (!id || !IsSafePictureId(*id)) {
      WriteLog(0, "Skip %s with an id unfit for a file name [%s]", kind.targets[0]->log_text + 9,
               id ? Printable(*id).c_str() : "");
      continue;
    }
    if (kind.skip_negative && MemberInteger(entry, kind.id_member) < 0) continue;
    const int64_t stamp = MemberInteger(entry, kind.stamp_member);
    const auto before = old_stamps.find(*id);
    const bool changed = before == old_stamps.end() || before->second != stamp;
    const bool has_picture =
        kind.has_member == nullptr || MemberInteger(entry, kind.has_member) != 0;
    if (!has_picture) continue;  // never fetched; an old file stays
    for (const PictureTarget* target : kind.targets) {
      if (target == nullptr) continue;
      const std::filesystem::path& folder = target->folder == Folder::kPosters ? posters_ : icons_;
      const std::filesystem::path file = folder / (target->file_prefix + *id + target->file_suffix);
      std::error_code ec;
      if (!changed && std::filesystem::exists(file, ec)) continue;
      std::string query = std::string(target->query_head) + "id=" + *id +
                          "&ovela_id=" + std::to_string(context_.ovela_id);
      if (target->with_pc_name) query += std::string("&pc_name=") + kPcName;
      query += "&t=" + std::to_string(context_.t) + "&sid=" + context_.sid;
      Fetch(query, file, std::string(target->log_text) + " [" + *id + "]");
    }
  }
}

}  // namespace corvane
