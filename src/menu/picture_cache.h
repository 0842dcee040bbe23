// The picture cache of the client menu: one file per picture the menu script names, fetched
// from the cloud only when its entry is new or its stamp changed, or when the file is missing.
//
//   kind                 array / source         id             file (below the menu root)
//   café picture         theSettings names      the name       html\posters\<name>.jpg (.png: logo)
//   game poster          theGames               pkg_id         html\posters\<id>.jpg
//   game icon            theGames               pkg_id         html\icons\<id>.png
//   member group icon    theMemberGroup         member_group_id  html\icons\mg-<id>.png   (flag)
//   news picture         theCafeNews            news_id        html\posters\ns-<id>.jpg
//   product picture      theProductList         product_id     html\posters\<id>.jpg      (flag)
//   product group icon   theProductGroupList    product_group_id html\icons\pg-<id>.png   (flag)
//
// An entry is changed unless the old array (from the script as it was before the download, of
// the same café) holds an entry with the same id, the first such, with the same stamp. Kinds
// with a has-picture flag are fetched only while the flag is set; the others whenever changed
// or missing. Pictures are fetched one after the other on the calling thread, in the order of
// the table (each game's poster before its icon), and every fetch is logged whether or not it
// worked. No picture is ever deleted here.
//
// Ids become file names: product ids (text) must match [A-Za-z0-9_-]+ and are skipped with a
// log line otherwise; product groups with a negative id are skipped.
#pragma once

#include <json/json.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "menu/picture_session.h"

namespace corvane {

inline constexpr char kPcName[] = "corvaneserver";

// The three café pictures, in the order they are handled.
inline constexpr std::array<const char*, 3> kCafePictureNames = {
    "cafe_info_cafe_login", "cafe_info_cafe_background", "cafe_info_cafe_logo"};

// What every picture request carries.
struct PictureRequestContext {
  std::string server_code;  // the cloud host the pictures come from
  int ovela_id = 0;
  int t = 0;
  std::string sid;
};

// The five arrays of a script; null values stand for arrays the script lacks.
struct MenuArrays {
  Json::Value games;
  Json::Value member_groups;
  Json::Value news;
  Json::Value product_groups;
  Json::Value products;
};

// True for a text usable as a file name and a query value: [A-Za-z0-9_-]+.
bool IsSafePictureId(const std::string& id);

class CPictureCache {
 public:
  // `posters` and `icons` are the host folders "html\posters" and "html\icons" below the menu
  // root. `fetcher` must outlive the object.
  CPictureCache(std::filesystem::path posters, std::filesystem::path icons,
                PictureRequestContext context, IPictureFetcher& fetcher);

  // The café pictures of theSettings. `old_settings` null: there is no old state (another
  // café's script, or none), so every picture counts as changed.
  void FetchCafePictures(const Json::Value& settings, const Json::Value* old_settings);

  // The pass over the five arrays; `old` empty arrays when there is no old state.
  void FetchArrays(const MenuArrays& now, const MenuArrays& old);

 private:
  struct ArrayKind;
  void FetchArray(const ArrayKind& kind, const Json::Value& now, const Json::Value& old);
  // Creates the folder when missing, downloads, logs.
  void Fetch(const std::string& query, const std::filesystem::path& file,
             const std::string& log_line);
  std::string Url(const std::string& query) const;

  std::filesystem::path posters_;
  std::filesystem::path icons_;
  PictureRequestContext context_;
  IPictureFetcher& fetcher_;
  bool posters_created_ = false;
  bool icons_created_ = false;
};

}  // namespace corvane
