// Placeholder until the client endpoint lands.
#include "distribution/client_connection.h"

namespace corvane {

ClientLineResult CClientRequestReader::AddLine(std::string_view) {
  return ClientLineResult::kBadRequestLine;
}
void CClientRequestReader::Reset() {}
bool WantsTestPage(const ClientRequest&) { return false; }
std::string ClientEchoXml(const ClientRequest&) { return {}; }
std::string ClientAnswerHeader(std::string_view, unsigned long long) { return {}; }

}  // namespace corvane
