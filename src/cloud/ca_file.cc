#include "cloud/ca_file.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include "host/log.h"

namespace corvane {

void AddCaFileToStore(X509_STORE* store, const std::string& file) {
  BIO* bio = BIO_new_file(file.c_str(), "r");
  if (!bio) {
    WriteLog(0, "Cannot read the CA file %s", file.c_str());
    return;
  }
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, cert);  // a duplicate is refused harmlessly
    X509_free(cert);
  }
  ERR_clear_error();  // the loop always ends on a "no start line" error
  BIO_free(bio);
}

}  // namespace corvane
