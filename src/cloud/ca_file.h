// The extra certificate authorities of [Cloud] CaFile, trusted beside the system store by every
// TLS client of the program (libcurl's and the WebSocket client's).
#pragma once

#include <openssl/x509.h>

#include <string>

namespace corvane {

// Adds every certificate of the PEM file to `store`. An unreadable file is logged and leaves
// the store as it was; a certificate already there is refused harmlessly.
void AddCaFileToStore(X509_STORE* store, const std::string& file);

}  // namespace corvane
