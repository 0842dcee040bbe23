// The update service's answer: an XML description of the newest package.
//
//   <QxUpdate><Config>
//     <Config>
//       <id value="1"/>               the entry used: the first whose id is "1"
//       <Update value="YES"/>         an update is offered ("yes" in any case)
//       <Silent value="YES"/>         install unattended (exactly "YES")
//       <ProductName value="CorvaneServer"/>
//       <PackageSize value="1234"/>   installer size in bytes; 0 or missing: unknown
//       <Info value="line\nline"/>    release notes; backslash-n is a line break
//       <Url value="https://…/x.run"/> the installer; its file name is the part after the last "/"
//       <Sha256 value="…"/>           optional: the installer's SHA-256, 64 hex digits
//     </Config>
//   </QxUpdate></Config>
//
// The parser refuses what would make the installer unsafe or unknown: a size that is not a
// non-negative number, a Url that is not https or whose last part is not a plain file name, a
// digest that is not 64 hex digits. Every field is bounded in length.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

struct UpdateDescription {
  bool update = false;
  bool silent = false;
  std::string product_name;
  uint64_t package_size = 0;  // 0: unknown
  std::string info;           // line breaks already made
  std::string url;
  std::string file_name;  // the Url's last part
  std::string sha256;     // lower case, or empty when the service gave none
};

enum class DescriptionError {
  kNone,
  kNotXml,     // the text does not parse
  kNoEntry,    // no Config entry with id "1"
  kBadSize,    // PackageSize is not a non-negative number
  kBadUrl,     // not https, or no plain file name at its end
  kBadDigest,  // Sha256 is not 64 hex digits
};

struct DescriptionResult {
  std::optional<UpdateDescription> description;  // set when error is kNone
  DescriptionError error = DescriptionError::kNone;
  std::string why;  // for the log: what was wrong and where
};

// The entry's fields are read only when `Update` is offered; an entry that offers nothing is
// returned with update false and its other fields empty, whatever they hold.
DescriptionResult ParseUpdateDescription(std::string_view xml);

// The text after the last "/" of `url` when it is a plain file name (not empty, ".", "..", no
// query, fragment, backslash or control character, at most 255 bytes); empty otherwise.
std::string InstallerFileName(std::string_view url);

}  // namespace corvane
