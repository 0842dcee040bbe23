// The update service's answer through ParseUpdateDescription. Any text must give a description
// or an error with its reason, without a crash or a read past it, and:
//  - an entry that offers no update carries nothing else;
//  - an offered one names an https Url whose last part is its plain file name, a digest that is
//    empty or 64 lower-case hex digits, and release notes with every backslash-n made a line
//    break; no field is longer than its bound;
//  - the description written back as a document parses to the same description.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "maintenance/update_description.h"
#include "platform/ascii.h"
#include "xml_escape.h"

namespace {

using corvane::fuzz::Check;
using corvane::fuzz::XmlEscape;

constexpr size_t kFieldBound = 64 * 1024;

bool Same(const corvane::UpdateDescription& a, const corvane::UpdateDescription& b) {
  return a.update == b.update && a.silent == b.silent && a.product_name == b.product_name &&
         a.package_size == b.package_size && a.info == b.info && a.url == b.url &&
         a.file_name == b.file_name && a.sha256 == b.sha256;
}

// Release notes as the service writes them: a line break as backslash-n.
std::string NotesText(const std::string& info) {
  std::string out;
  for (char c : info) out += c == '\n' ? std::string("\\n") : std::string(1, c);
  return out;
}

std::string Entry(const char* name, const std::string& value) {
  return "<" + std::string(name) + " value=\"" + XmlEscape(value) + "\"/>";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const corvane::DescriptionResult result = corvane::ParseUpdateDescription(text);
  Check(result.description.has_value() == (result.error == corvane::DescriptionError::kNone));
  Check(result.why.empty() == (result.error == corvane::DescriptionError::kNone));
  if (!result.description) return 0;
  const corvane::UpdateDescription& d = *result.description;

  if (!d.update) {
    Check(Same(d, corvane::UpdateDescription{}));
    return 0;
  }
  Check(corvane::StartsWithIgnoreAsciiCase(d.url, "https://"));
  Check(!d.file_name.empty() && d.file_name == corvane::InstallerFileName(d.url));
  Check(d.url.size() > d.file_name.size() && d.url.ends_with("/" + d.file_name));
  Check(d.sha256.empty() || d.sha256.size() == 64);
  for (char c : d.sha256) Check(corvane::IsAsciiDigit(c) || (c >= 'a' && c <= 'f'));
  Check(d.info.find("\\n") == std::string::npos);
  Check(d.product_name.size() <= kFieldBound && d.info.size() <= kFieldBound &&
        d.url.size() <= kFieldBound);

  const std::string notes = NotesText(d.info);
  // Notes whose written form outgrows the bound would be cut on the way back.
  if (notes.size() > kFieldBound) return 0;
  const std::string written =
      "<QxUpdate><Config><Config>" + Entry("id", "1") + Entry("Update", "YES") +
      Entry("Silent", d.silent ? "YES" : "no") + Entry("ProductName", d.product_name) +
      Entry("PackageSize", std::to_string(d.package_size)) + Entry("Info", notes) +
      Entry("Url", d.url) + (d.sha256.empty() ? "" : Entry("Sha256", d.sha256)) +
      "</Config></Config></QxUpdate>";
  const corvane::DescriptionResult again = corvane::ParseUpdateDescription(written);
  Check(again.description && Same(*again.description, d));
  return 0;
}
