#include "distribution/client_connection.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

#include "host/service_basic.h"
#include "host/socket_io.h"
#include "host/text_utils.h"
#include "host/worker_pool.h"
#include "platform/ascii.h"
#include "platform/program_folder.h"

namespace corvane {

namespace {

// Reads one line of a client request into `line`; false when the connection is to end (closed,
// idle, stopping, or a line longer than a request line may be).
bool ReadClientLine(const CServiceBasic* service, int sock, char* buffer, size_t size,
                    std::string_view& line) {
  if (ReadLine(service, sock, buffer, size) != 1) return false;
  const size_t length = std::strlen(buffer);
  if (length < 2 || buffer[length - 2] != '\r' || buffer[length - 1] != '\n') return false;
  line = std::string_view(buffer, length);
  return true;
}

enum class TestPageResult { kNoPage, kSent, kFailed };

// Sends "test.htm" beside the executable with its header, in 64 KiB pieces.
TestPageResult SendTestPage(int sock) {
  const std::filesystem::path file = ProgramFile(kClientTestPage);
  std::error_code error;
  if (!std::filesystem::is_regular_file(file, error)) return TestPageResult::kNoPage;
  std::ifstream in(file, std::ios::binary);
  const uintmax_t size = std::filesystem::file_size(file, error);
  if (!in || error) return TestPageResult::kNoPage;
  if (SendText(sock, ClientAnswerHeader(kClientHtmlType, size)) != 1) {
    return TestPageResult::kFailed;
  }
  // Pool threads have small stacks.
  std::unique_ptr<char[]> chunk(new char[kClientFileChunkBytes]);
  uintmax_t left = size;
  while (left > 0) {
    const size_t want = static_cast<size_t>(std::min<uintmax_t>(left, kClientFileChunkBytes));
    in.read(chunk.get(), static_cast<std::streamsize>(want));
    const size_t got = static_cast<size_t>(in.gcount());
    // A file that shrank meanwhile cannot fill the length announced: the client must not wait
    // for bytes that never come.
    if (got == 0) return TestPageResult::kFailed;
    if (SendAll(sock, chunk.get(), got) != 1) return TestPageResult::kFailed;
    left -= got;
  }
  return TestPageResult::kSent;
}

std::string_view WithoutLineEnd(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

// "a=1&b=x%20y" into the table, both sides decoded; a pair without '=' has an empty value.
void AddQueryPairs(std::string_view query, std::map<std::string, std::string>& table) {
  size_t start = 0;
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view pair = query.substr(start, end - start);
    if (!pair.empty()) {
      const size_t equals = pair.find('=');
      std::string name = UrlDecode(pair.substr(0, equals));
      std::string value =
          equals == std::string_view::npos ? std::string() : UrlDecode(pair.substr(equals + 1));
      table.insert_or_assign(std::move(name), std::move(value));
    }
    start = end + 1;
  }
}

constexpr bool IsXmlNameByte(char c, bool first) {
  if (IsAsciiAlpha(c) || c == '_' || c == ':' || static_cast<unsigned char>(c) >= 0x80) {
    return true;
  }
  return !first && (IsAsciiDigit(c) || c == '-' || c == '.');
}

// An element name from a header or parameter name: bytes an XML name cannot hold become '_',
// so that a client's odd name cannot break the document.
std::string XmlElementName(std::string_view name) {
  if (name.empty()) return "_";
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    out += IsXmlNameByte(name[i], i == 0) ? name[i] : '_';
  }
  return out;
}

// An attribute value in double quotes. Tab, CR and LF are written as character references so
// that they survive attribute normalisation; the other control bytes (NUL included) have no
// place in an XML 1.0 document, not even as references, and are left out.
std::string XmlAttributeValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\t':
        out += "&#9;";
        break;
      case '\n':
        out += "&#10;";
        break;
      case '\r':
        out += "&#13;";
        break;
      default:
        if (static_cast<unsigned char>(c) >= 0x20) {
          out += c;
        }
    }
  }
  return out;
}

void AppendEntries(const std::map<std::string, std::string>& table, std::string& xml) {
  for (const auto& [name, value] : table) {
    xml += '<';
    xml += XmlElementName(name);
    xml += " value=\"";
    xml += XmlAttributeValue(value);
    xml += "\" />";
  }
}

}  // namespace

void CClientRequestReader::Reset() {
  request_ = ClientRequest{};
  have_request_line_ = false;
}

ClientLineResult CClientRequestReader::AddLine(std::string_view line) {
  const std::string_view text = WithoutLineEnd(line);
  if (!have_request_line_) {
    // Blank lines before a request (a client's trailing CR LF after the previous one) are
    // skipped, as HTTP servers do.
    if (text.empty()) return ClientLineResult::kMore;
    const size_t first = text.find(' ');
    if (first == std::string_view::npos) return ClientLineResult::kBadRequestLine;
    const size_t second = text.find(' ', first + 1);
    if (second == std::string_view::npos) return ClientLineResult::kBadRequestLine;
    request_.method = std::string(text.substr(0, first));
    const std::string_view target = text.substr(first + 1, second - first - 1);
    request_.version = std::string(text.substr(second + 1));
    const size_t question = target.find('?');
    request_.url = std::string(target.substr(0, question));
    if (question != std::string_view::npos) {
      AddQueryPairs(target.substr(question + 1), request_.parameters);
    }
    // The request line's parts are entries of the request table like any header line.
    request_.headers.insert_or_assign(kClientMethodEntry, request_.method);
    request_.headers.insert_or_assign(kClientUrlEntry, request_.url);
    request_.headers.insert_or_assign(kClientVersionEntry, request_.version);
    have_request_line_ = true;
    entries_ = kClientRequestLineEntries;
    return ClientLineResult::kMore;
  }
  if (text.empty()) return ClientLineResult::kComplete;
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return ClientLineResult::kBadHeader;
  if (++entries_ > kMaxClientRequestEntries) return ClientLineResult::kTooManyEntries;
  request_.headers.insert_or_assign(TrimBlanks(text.substr(0, colon)),
                                    TrimBlanks(text.substr(colon + 1)));
  return ClientLineResult::kMore;
}

bool WantsTestPage(const ClientRequest& request) {
  if (!EqualsIgnoreAsciiCase(request.method, "GET") || request.url != "/") return false;
  for (const auto& [name, value] : request.parameters) {
    if (name != kClientErrorCodeName) return false;
  }
  return true;
}

std::string ClientEchoXml(const ClientRequest& request) {
  std::string xml = "<?xml version=\"1.0\"?><root>";
  AppendEntries(request.headers, xml);
  AppendEntries(request.parameters, xml);
  xml += "</root>";
  return xml;
}

std::string ClientAnswerHeader(std::string_view content_type, unsigned long long length) {
  char text[256];
  std::snprintf(text, sizeof text,
                "HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\nContent-Type: %.*s\r\n"
                "Content-Length: %llu\r\n\r\n",
                static_cast<int>(std::min<size_t>(content_type.size(), 128)), content_type.data(),
                length);
  return text;
}

std::string ClientEchoAnswer(const ClientRequest& request) {
  // Counted after the conversion: the client reads bytes, and a character of the code page may
  // take more than one.
  const std::string body = ToAnsi(ClientEchoXml(request));
  std::string answer = ToAnsi(ClientAnswerHeader(kClientXmlType, body.size()));
  // HEAD asks for the header the GET would get, without its body.
  if (!EqualsIgnoreAsciiCase(request.method, "HEAD")) answer += body;
  return answer;
}

void ServeClientConnection(const CServiceBasic& service, WorkerJob& job) {
  const int sock = job.socket;
  if (sock < 0) return;
  // The line reader keeps three bytes of its buffer for the line end it stores and the
  // terminator: a line of kMaxClientLineBytes with its CR LF fits.
  constexpr size_t kBufferBytes = kMaxClientLineBytes + 3;
  std::unique_ptr<char[]> buffer(new char[kBufferBytes]);
  CClientRequestReader reader;
  while (service.Running() && JobActive(job)) {
    reader.Reset();
    ClientLineResult result = ClientLineResult::kMore;
    while (result == ClientLineResult::kMore) {
      std::string_view line;
      if (!ReadClientLine(&service, sock, buffer.get(), kBufferBytes, line)) return;
      result = reader.AddLine(line);
    }
    if (result != ClientLineResult::kComplete) return;

    ClientRequest request = reader.request();
    request.parameters.insert_or_assign(kClientErrorCodeName, kClientErrorCodeOk);
    if (WantsTestPage(request)) {
      const TestPageResult sent = SendTestPage(sock);
      if (sent == TestPageResult::kSent) continue;
      if (sent == TestPageResult::kFailed) return;
    }
    if (SendText(sock, ClientEchoAnswer(request)) != 1) return;
  }
}

}  // namespace corvane
