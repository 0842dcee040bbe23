// Any bytes as what a client PC sends to the client port, cut into lines as the connection's
// line reader delivers them (each line ends in CR LF, at most the line limit), fed to a fresh
// request reader:
//  - the reader stops at the first complete or refused request, never later, and never keeps
//    more header entries than the limit;
//  - a request line's method holds no blank, its url no '?' and both come from the line; its
//    method, url and version are the table's "Method", "Url" and "Http-Version" entries unless a
//    header line of that name replaced them; header names and values are trimmed and come from
//    one line each;
//  - the test page is wanted only for a GET of "/" without other parameters;
//  - the XML echo is a well-formed document whose root holds one element per header and then
//    per parameter, each value reading back as sent (control bytes other than tab, CR and LF
//    dropped);
//  - the answer's Content-Length is the byte count of the body that follows it (of the body a
//    GET would get, for a HEAD, which gets the header alone).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "distribution/client_connection.h"
#include "fuzz_support.h"
#include "platform/ascii.h"

namespace {

using corvane::fuzz::Check;

// Lines as the line reader hands them on: split after LF (else CR), the ending replaced by
// CR LF; a line longer than the limit ends the connection, so the input ends there.
std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.find('\r', pos);
    if (end == std::string_view::npos) break;  // the rest never completes a line
    std::string_view body = text.substr(pos, end - pos);
    if (!body.empty() && body.back() == '\r' && text[end] == '\n') body.remove_suffix(1);
    if (body.size() + 2 > corvane::kMaxClientLineBytes) break;
    // The connection hands on text up to a NUL (a C string); a line cut so has no CR LF and
    // ends the connection.
    if (body.find('\0') != std::string_view::npos) break;
    lines.push_back(std::string(body) + "\r\n");
    pos = end + 1;
  }
  return lines;
}

bool IsTrimmed(const std::string& text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  return text.empty() || (!blank(text.front()) && !blank(text.back()));
}

// The value as the echo carries it: control bytes XML 1.0 cannot hold are left out.
std::string AsEchoed(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x20 || c == '\t' || c == '\n' || c == '\r') out += c;
  }
  return out;
}

void CheckEcho(const corvane::ClientRequest& request) {
  const std::string xml = corvane::ClientEchoXml(request);
  pugi::xml_document document;
  Check(static_cast<bool>(document.load_buffer(xml.data(), xml.size())));
  const pugi::xml_node root = document.child("root");
  Check(static_cast<bool>(root));
  Check(document.first_child() == root && !root.next_sibling());
  pugi::xml_node element = root.first_child();
  for (const auto* table : {&request.headers, &request.parameters}) {
    for (const auto& [name, value] : *table) {
      Check(static_cast<bool>(element) && element.type() == pugi::node_element);
      const std::string element_name = element.name();
      Check(element_name.size() == std::max<size_t>(name.size(), 1));
      Check(AsEchoed(value) == element.attribute("value").value());
      Check(!element.first_child() && !element.attribute("value").next_attribute());
      element = element.next_sibling();
    }
  }
  Check(!element);

  const std::string answer = corvane::ClientEchoAnswer(request);
  const size_t head_end = answer.find("\r\n\r\n");
  Check(head_end != std::string::npos);
  const std::string head = answer.substr(0, head_end + 4);
  const size_t at = head.find("Content-Length: ");
  Check(at != std::string::npos);
  const unsigned long long length = std::strtoull(head.c_str() + at + 16, nullptr, 10);
  if (corvane::EqualsIgnoreAsciiCase(request.method, "HEAD")) {
    Check(answer.size() == head.size());
    corvane::ClientRequest as_get = request;
    as_get.method = "GET";
    const std::string get = corvane::ClientEchoAnswer(as_get);
    Check(length == get.size() - get.find("\r\n\r\n") - 4);
  } else {
    Check(length == answer.size() - head.size());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  corvane::fuzz::ScratchProgramFolder();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> lines = SplitLines(text);

  corvane::CClientRequestReader reader;
  corvane::ClientLineResult result = corvane::ClientLineResult::kMore;
  size_t fed = 0;
  std::string request_line;
  while (fed < lines.size() && result == corvane::ClientLineResult::kMore) {
    if (request_line.empty() && lines[fed].find_first_not_of("\r\n") != std::string::npos) {
      request_line = lines[fed];
    }
    result = reader.AddLine(lines[fed++]);
  }
  const corvane::ClientRequest& request = reader.request();
  Check(request.headers.size() <= corvane::kMaxClientRequestEntries);
  if (result == corvane::ClientLineResult::kComplete) {
    // Completed by the line just fed, which held nothing but line ends.
    Check(lines[fed - 1].find_first_not_of("\r\n") == std::string::npos);
    Check(request.method.find(' ') == std::string::npos);
    Check(request.url.find('?') == std::string::npos && request.url.find(' ') == std::string::npos);
    Check(request_line.rfind(request.method + " " + request.url, 0) == 0);
    const std::pair<const char*, const std::string*> request_line_entries[] = {
        {corvane::kClientMethodEntry, &request.method},
        {corvane::kClientUrlEntry, &request.url},
        {corvane::kClientVersionEntry, &request.version}};
    for (const auto& [name, value] : request.headers) {
      Check(name.find(':') == std::string::npos);
      bool from_one_line = false;
      for (size_t i = 0; i < fed && !from_one_line; ++i) {
        from_one_line =
            lines[i].find(name) != std::string::npos && lines[i].find(value) != std::string::npos;
      }
      bool from_request_line = false;
      for (const auto& [entry, field] : request_line_entries) {
        from_request_line = from_request_line || (name == entry && value == *field);
      }
      Check(from_request_line || (from_one_line && IsTrimmed(name) && IsTrimmed(value)));
    }
    for (const auto& [entry, field] : request_line_entries)
      Check(request.headers.count(entry) == 1);
  }
  if (result == corvane::ClientLineResult::kBadRequestLine) {
    Check(request.method.empty() && request.headers.empty());
  }

  corvane::ClientRequest answered = request;
  answered.parameters.insert_or_assign(corvane::kClientErrorCodeName, corvane::kClientErrorCodeOk);
  if (corvane::WantsTestPage(answered)) {
    Check(corvane::EqualsIgnoreAsciiCase(answered.method, "GET") && answered.url == "/");
    Check(answered.parameters.size() == 1);
  }
  CheckEcho(answered);
  return 0;
}
