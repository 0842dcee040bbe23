#include "maintenance/update_description.h"

#include <charconv>
#include <pugixml.hpp>

#include "platform/ascii.h"

namespace corvane {
namespace {

constexpr size_t kMaxDescriptionBytes = 1 << 20;
constexpr size_t kMaxFieldBytes = 64 * 1024;
constexpr size_t kMaxFileNameBytes = 255;

std::string Field(const pugi::xml_node& entry, const char* name) {
  std::string value = entry.child(name).attribute("value").value();
  if (value.size() > kMaxFieldBytes) value.resize(kMaxFieldBytes);
  return value;
}

std::string ExpandLineBreaks(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
      out += '\n';
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

DescriptionResult Failure(DescriptionError error, std::string why) {
  DescriptionResult result;
  result.error = error;
  result.why = std::move(why);
  return result;
}

}  // namespace

std::string InstallerFileName(std::string_view url) {
  const size_t slash = url.rfind('/');
  if (slash == std::string_view::npos) return "";
  std::string_view name = url.substr(slash + 1);
  if (name.empty() || name == "." || name == ".." || name.size() > kMaxFileNameBytes) return "";
  for (char c : name) {
    if (c == '?' || c == '#' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return "";
    }
  }
  return std::string(name);
}

DescriptionResult ParseUpdateDescription(std::string_view xml) {
  if (xml.size() > kMaxDescriptionBytes) {
    return Failure(DescriptionError::kNotXml, "description larger than 1 MiB");
  }
  pugi::xml_document document;
  pugi::xml_parse_result parsed = document.load_buffer(xml.data(), xml.size());
  if (!parsed) {
    return Failure(DescriptionError::kNotXml, std::string(parsed.description()) + " at offset " +
                                                  std::to_string(parsed.offset));
  }
  pugi::xpath_node found = document.select_node("//QxUpdate/Config/Config[id/@value='1']");
  if (!found) return Failure(DescriptionError::kNoEntry, "no entry with id 1");
  const pugi::xml_node entry = found.node();

  UpdateDescription d;
  d.update = EqualsIgnoreAsciiCase(Field(entry, "Update"), "YES");
  if (!d.update) return DescriptionResult{d, DescriptionError::kNone, ""};
  d.silent = Field(entry, "Silent") == "YES";
  d.product_name = Field(entry, "ProductName");
  d.info = ExpandLineBreaks(Field(entry, "Info"));

  const std::string size = Field(entry, "PackageSize");
  if (!size.empty()) {
    auto [end, ec] = std::from_chars(size.data(), size.data() + size.size(), d.package_size);
    if (ec != std::errc() || end != size.data() + size.size()) {
      return Failure(DescriptionError::kBadSize, "PackageSize \"" + size + "\" is not a size");
    }
  }

  d.url = Field(entry, "Url");
  d.file_name = InstallerFileName(d.url);
  if (!StartsWithIgnoreAsciiCase(d.url, "https://") || d.file_name.empty()) {
    return Failure(DescriptionError::kBadUrl, "Url \"" + d.url + "\" names no https installer");
  }

  const std::string digest = Field(entry, "Sha256");
  if (!digest.empty()) {
    bool hex = digest.size() == 64;
    for (char c : digest) hex = hex && IsAsciiHexDigit(c);
    if (!hex) return Failure(DescriptionError::kBadDigest, "Sha256 is not 64 hex digits");
    d.sha256 = ToLowerAscii(digest);
  }
  return DescriptionResult{d, DescriptionError::kNone, ""};
}

}  // namespace corvane
