// A private certificate authority and a wildcard server certificate for `*.<domain>`, made in a
// data folder on first use and reused afterwards, so clients can trust the stand-in through one
// CA file. Keys are EC P-256; the server certificate also names <domain>, localhost and
// 127.0.0.1.
//
//   <folder>/ca.pem      CA certificate (what clients trust: [Cloud] CaFile, CURLOPT_CAINFO)
//   <folder>/ca.key      CA private key (0600)
//   <folder>/server.pem  server certificate followed by the CA certificate
//   <folder>/server.key  server private key (0600)
//
// A server certificate for another domain, one not signed by the CA in the folder or one that
// expires within a day is made again; a CA that cannot be read is made again with a new server
// certificate.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace corvane::standin {

struct CertificatePaths {
  std::filesystem::path ca_cert;
  std::filesystem::path ca_key;
  std::filesystem::path server_cert;  // chain: leaf, then CA
  std::filesystem::path server_key;
  std::string domain;
};

// True when `domain` is a DNS name of letters, digits and '-' in dot-separated labels.
bool IsValidDomain(const std::string& domain);

// Makes (or reuses) the CA and the `*.<domain>` certificate in `folder` (created when missing).
// nullopt with a text in `error` when the domain is not valid or a file cannot be written.
std::optional<CertificatePaths> EnsureCertificates(const std::filesystem::path& folder,
                                                   const std::string& domain, std::string* error);

}  // namespace corvane::standin
