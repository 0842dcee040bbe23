// The certificates every TLS connection of the HTTP clients trusts: libcurl's system store (its
// built-in CA bundle and CA folder) plus the [Cloud] CaFile.
//
// libcurl would parse the whole system bundle (some 150 PEM certificates, tens of milliseconds
// of CPU with OpenSSL 3) for every connection, which costs a small download more than its body.
// So the store is built once and shared by the connections (an X509_STORE is reference counted
// and locks itself). It is built again when the bundle changes (inode, size or last write time) or
// the CA file's path or bytes do; the CA file is small and read at every connection. The trust
// is libcurl's own: the same files, the same verify flags.
#pragma once

#include <curl/curl.h>

#include <string>

namespace corvane {

// Makes the connections of `handle` trust the shared store for `ca_file` (empty: the system
// store alone) instead of loading the CA files themselves. `ca_file` must outlive the transfer.
// A CA file that cannot be read is logged at every connection and leaves the system store; a
// system bundle that cannot be loaded fails the connection as libcurl does
// (CURLE_SSL_CACERT_BADFILE).
void UseSharedTrustStore(CURL* handle, const std::string* ca_file);

}  // namespace corvane
