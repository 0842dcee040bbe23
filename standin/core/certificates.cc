/*
 * Keeps a private CA and a wildcard server certificate in a folder, making them once and reusing
 * them afterwards. EnsureCertificates first loads the CA key and certificate and makes a new pair
 * when either is missing or they do not belong together. It then reuses the server pair only when
 * the CA was kept and ServerCertUsable accepts it; otherwise it makes a new server key and a
 * leaf-plus-CA chain. Every file goes through WriteAtomically, OpenSSL objects are owned by
 * unique_ptr deleters, and OpenSslError turns the OpenSSL error queue into text.
 */
#include "standin/core/certificates.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>
#include <system_error>

namespace corvane::standin {
namespace {

namespace fs = std::filesystem;

// Deleters for the three unique_ptr types below, so keys, certificates and BIOs are freed on every
// early return.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

// kDay serves both as how far notBefore is moved into the past and as the least remaining lifetime
// a reused server certificate must have; kValidity is 3650 days, 315,360,000 seconds.
constexpr long kDay = 24 * 60 * 60;
constexpr long kValidity = 10L * 365 * kDay;

// Appends only the oldest queued OpenSSL error, then empties the queue so a later call cannot
// report a stale entry.
std::string OpenSslError(const std::string& what) {
  std::string text = what;
  unsigned long code = ERR_get_error();
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  ERR_clear_error();
  return text;
}

// A missing or unreadable file gives an empty string, which LoadKey and LoadCert treat as absent.
std::string ReadAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Writes through a temp file and rename, so a reader never sees half a key.
bool WriteAtomically(const fs::path& file, const std::string& data, mode_t mode,
                     std::string* error) {
  fs::path tmp = file;
  tmp += ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "wb");
  if (f == nullptr) {
    *error = "cannot write " + tmp.string() + ": " + std::strerror(errno);
    return false;
  }
  ::fchmod(::fileno(f), mode);
  // Each step runs even after an earlier one failed (ok is on the right), so the file is always
  // closed; fsync comes before the rename so the renamed file already has its bytes on disk.
  bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  ok = std::fflush(f) == 0 && ok;
  ok = ::fsync(::fileno(f)) == 0 && ok;
  ok = std::fclose(f) == 0 && ok;
  std::error_code ec;
  if (ok) fs::rename(tmp, file, ec);
  if (!ok || ec) {
    // On failure the temp file is removed and the target keeps its old contents.
    fs::remove(tmp, ec);
    *error = "cannot write " + file.string();
    return false;
  }
  return true;
}

// Returns null when the file is missing, empty or not an unencrypted PEM private key.
PkeyPtr LoadKey(const fs::path& file) {
  std::string pem = ReadAll(file);
  if (pem.empty()) return nullptr;
  // The memory BIO only views pem, which outlives it within this function.
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return PkeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

X509Ptr LoadCert(const fs::path& file) {
  std::string pem = ReadAll(file);
  if (pem.empty()) return nullptr;
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

// Written without a cipher, so the key file is protected only by its 0600 mode.
std::string KeyPem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  // The pointer refers to the BIO's own memory, so it is copied into a string before the BIO is
  // freed.
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

std::string CertPem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

// A fresh EC P-256 key, or null when generation fails.
PkeyPtr NewKey() { return PkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")); }

// Builds an extension from config text such as "critical,CA:TRUE"; the issuer in the context is
// what lets "keyid:always" copy the issuer's subject key identifier. X509_add_ext keeps its own
// copy, so ext is freed here.
bool AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A new certificate for `key` with `subject_cn`, signed by `issuer_key`; `issuer` null makes it
// self-signed.
X509Ptr NewCert(EVP_PKEY* key, const std::string& subject_cn, X509* issuer, EVP_PKEY* issuer_key,
                bool is_ca, const std::string& domain) {
  X509Ptr cert(X509_new());
  if (!cert) return nullptr;
  // Version value 2 means an X.509 v3 certificate, which the extensions below need.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return nullptr;
  // Clearing the top bit keeps the big-endian serial a positive integer in DER.
  serial[0] &= 0x7f;  // positive
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Starts one day in the past, so a client whose clock lags by less than a day still accepts it.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -kDay);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValidity);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Corvane stand-in"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(subject_cn.c_str()), -1, -1, 0);
  // For a self-signed certificate the certificate is its own signer, both for the issuer name and
  // for the extension context.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  bool ok = true;
  if (is_ca) {
    ok = ok && AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    ok = ok && AddExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    ok = ok && AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    ok = ok && AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    ok = ok && AddExtension(cert.get(), signer, NID_key_usage,
                            "critical,digitalSignature,keyEncipherment");
    ok = ok && AddExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    ok = ok && AddExtension(cert.get(), signer, NID_subject_alt_name,
                            "DNS:*." + domain + ",DNS:" + domain + ",DNS:localhost,IP:127.0.0.1");
    ok = ok && AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
    ok = ok && AddExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  }
  if (!ok) return nullptr;
  // X509_sign returns the signature length, 0 on failure.
  if (X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0) return nullptr;
  return cert;
}

// The server certificate is reusable when the CA signed it, it names the domain and it stays
// valid for at least another day.
bool ServerCertUsable(X509* cert, EVP_PKEY* key, X509* ca, EVP_PKEY* ca_key,
                      const std::string& domain) {
  // The signature must check against the current CA key, so a certificate from an earlier CA fails
  // here.
  if (X509_verify(cert, ca_key) != 1) return false;
  if (X509_check_private_key(cert, key) != 1) return false;
  std::string probe = "probe." + domain;
  // A name one label below the domain is matched only through the "*.<domain>" wildcard, so a
  // certificate for another domain is rejected.
  if (X509_check_host(cert, probe.data(), probe.size(), 0, nullptr) != 1) return false;
  if (X509_check_issued(ca, cert) != X509_V_OK) return false;
  time_t soon = time(nullptr) + kDay;
  // Usable only if notAfter is still later than one day from now.
  return X509_cmp_time(X509_get0_notAfter(cert), &soon) > 0;
}

}  // namespace

// Accepts up to 253 characters in labels of 1 to 63 letters, digits or '-' that neither start nor
// end with '-'; "a..b" and "-a.b" fail, "corvane.test" passes.
bool IsValidDomain(const std::string& domain) {
  if (domain.empty() || domain.size() > 253) return false;
  size_t label = 0;
  // The loop runs one past the end so the last label is checked like one ended by '.'; the label
  // == 0 test comes first, so a leading '.' never reads before the string.
  for (size_t i = 0; i <= domain.size(); ++i) {
    if (i == domain.size() || domain[i] == '.') {
      if (label == 0 || label > 63) return false;
      if (domain[i - 1] == '-' || domain[i - label] == '-') return false;
      label = 0;
      continue;
    }
    char c = domain[i];
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
    ++label;
  }
  return true;
}

std::optional<CertificatePaths> EnsureCertificates(const fs::path& folder,
                                                   const std::string& domain, std::string* error) {
  std::string scratch;
  // A null error pointer is replaced by a local string so every failure path can write to it.
  if (error == nullptr) error = &scratch;
  if (!IsValidDomain(domain)) {
    *error = "not a valid domain: \"" + domain + "\"";
    return std::nullopt;
  }
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) {
    *error = "cannot create " + folder.string() + ": " + ec.message();
    return std::nullopt;
  }
  CertificatePaths paths{folder / "ca.pem", folder / "ca.key", folder / "server.pem",
                         folder / "server.key", domain};

  PkeyPtr ca_key = LoadKey(paths.ca_key);
  X509Ptr ca = LoadCert(paths.ca_cert);
  // A CA whose key does not match its certificate is treated like a missing one.
  bool new_ca = !ca_key || !ca || X509_check_private_key(ca.get(), ca_key.get()) != 1;
  if (new_ca) {
    ca_key = NewKey();
    if (!ca_key) {
      *error = OpenSslError("cannot make the CA key");
      return std::nullopt;
    }
    ca = NewCert(ca_key.get(), "Corvane stand-in CA", nullptr, ca_key.get(), true, domain);
    if (!ca) {
      *error = OpenSslError("cannot make the CA certificate");
      return std::nullopt;
    }
    // The key is written before the certificate; if either write fails, error already holds the
    // text from WriteAtomically.
    if (!WriteAtomically(paths.ca_key, KeyPem(ca_key.get()), 0600, error) ||
        !WriteAtomically(paths.ca_cert, CertPem(ca.get()), 0644, error)) {
      return std::nullopt;
    }
  }

  PkeyPtr key = LoadKey(paths.server_key);
  X509Ptr cert = LoadCert(paths.server_cert);
  // A new CA always forces a new server certificate, since the old one was signed by the replaced
  // key.
  if (!new_ca && key && cert &&
      ServerCertUsable(cert.get(), key.get(), ca.get(), ca_key.get(), domain)) {
    ERR_clear_error();
    return paths;
  }
  // Clears errors left by failed loads or checks so that OpenSslError below reports the generation
  // failure.
  ERR_clear_error();
  key = NewKey();
  if (!key) {
    *error = OpenSslError("cannot make the server key");
    return std::nullopt;
  }
  cert = NewCert(key.get(), "*." + domain, ca.get(), ca_key.get(), false, domain);
  if (!cert) {
    *error = OpenSslError("cannot make the server certificate");
    return std::nullopt;
  }
  if (!WriteAtomically(paths.server_key, KeyPem(key.get()), 0600, error) ||
      !WriteAtomically(paths.server_cert, CertPem(cert.get()) + CertPem(ca.get()), 0644, error)) {
    return std::nullopt;
  }
  return paths;
}

}  // namespace corvane::standin
