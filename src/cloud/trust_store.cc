#include "cloud/trust_store.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>

#include "cloud/ca_file.h"
#include "platform/log_files.h"

namespace corvane {
namespace {

// A CA file's bytes; nullopt when it cannot be read.
std::optional<std::string> ReadSmallFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  char buffer[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      if (n < 0) return std::nullopt;
      return bytes;
    }
    bytes.append(buffer, static_cast<size_t>(n));
  }
}

struct StoreDeleter {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
using StorePtr = std::unique_ptr<X509_STORE, StoreDeleter>;

// A second owner of `store`.
StorePtr Share(X509_STORE* store) {
  if (!store || !X509_STORE_up_ref(store)) return nullptr;
  return StorePtr(store);
}

// The flags libcurl gives a store it fills for a verifying connection.
void SetLibcurlVerifyFlags(X509_STORE* store) {
  X509_STORE_set_flags(store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
}

// libcurl's system store: its CA bundle loaded, its CA folder looked up by hash on demand. Null
// when either is refused, as libcurl then fails the connection.
StorePtr BuildSystemStore(const std::string& bundle, const std::string& folder) {
  StorePtr store(X509_STORE_new());
  if (!store) return nullptr;
  bool ok = bundle.empty() || X509_STORE_load_file(store.get(), bundle.c_str()) == 1;
  ok = ok && (folder.empty() || X509_STORE_load_path(store.get(), folder.c_str()) == 1);
  ERR_clear_error();
  if (!ok) return nullptr;
  SetLibcurlVerifyFlags(store.get());
  return store;
}

// A copy of the system store (its certificates and folder) plus the certificates of `ca_file`.
StorePtr BuildCombinedStore(X509_STORE* system, const std::string& folder,
                            const std::string& ca_file) {
  StorePtr store(X509_STORE_new());
  if (!store) return nullptr;
  X509_STORE_lock(system);  // verifications may add certificates found in the folder
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(system);
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    if (X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i))) {
      X509_STORE_add_cert(store.get(), cert);
    }
  }
  X509_STORE_unlock(system);
  if (!folder.empty()) X509_STORE_load_path(store.get(), folder.c_str());
  ERR_clear_error();
  AddCaFileToStore(store.get(), ca_file);
  SetLibcurlVerifyFlags(store.get());
  return store;
}

// The shared stores: the system one, and the system one plus the CA file used last. Stores are
// built outside the lock; two threads that find the same change build twice, one result stays.
class CTrustStoreCache {
 public:
  // A new owner of the store for `ca_file` (empty: system only); null with `code` set when the
  // system store cannot be loaded.
  StorePtr Get(const std::string& bundle, const std::string& folder, const std::string& ca_file,
               CURLcode& code) {
    StorePtr system = SystemStore(bundle, folder);
    if (!system) {
      code = CURLE_SSL_CACERT_BADFILE;
      return nullptr;
    }
    if (ca_file.empty()) return system;

    // Its bytes are the key (a rewrite can keep size and times); a file that cannot be read is
    // never kept, so that every connection says so.
    const std::optional<std::string> bytes = ReadSmallFile(ca_file);
    {
      std::lock_guard lock(mu_);
      if (bytes && combined_ && combined_base_.get() == system.get() && combined_file_ == ca_file &&
          combined_bytes_ == *bytes) {
        return Share(combined_.get());
      }
    }
    StorePtr combined = BuildCombinedStore(system.get(), folder, ca_file);
    if (!combined) return system;
    if (bytes) {
      std::lock_guard lock(mu_);
      combined_ = Share(combined.get());
      combined_base_ = Share(system.get());
      combined_file_ = ca_file;
      combined_bytes_ = *bytes;
    }
    return combined;
  }

 private:
  StorePtr SystemStore(const std::string& bundle, const std::string& folder) {
    const FileStamp stamp = bundle.empty() ? FileStamp{} : StatFile(bundle);
    {
      std::lock_guard lock(mu_);
      if (system_ && system_bundle_ == bundle && system_folder_ == folder &&
          system_stamp_ == stamp) {
        return Share(system_.get());
      }
    }
    StorePtr store = BuildSystemStore(bundle, folder);
    if (!store) return nullptr;  // not kept: the next connection tries again
    std::lock_guard lock(mu_);
    system_ = Share(store.get());
    system_bundle_ = bundle;
    system_folder_ = folder;
    system_stamp_ = stamp;
    return store;
  }

  std::mutex mu_;
  StorePtr system_;             // guarded by mu_
  std::string system_bundle_;   // guarded by mu_
  std::string system_folder_;   // guarded by mu_
  FileStamp system_stamp_;      // guarded by mu_
  StorePtr combined_;           // guarded by mu_
  StorePtr combined_base_;      // guarded by mu_; the system store it copies
  std::string combined_file_;   // guarded by mu_
  std::string combined_bytes_;  // guarded by mu_; the CA file it read
};

CTrustStoreCache& Cache() {
  static CTrustStoreCache cache;
  return cache;
}

// libcurl's built-in CA bundle and folder (what it would load itself), the same for every handle.
struct SystemPaths {
  std::string bundle;
  std::string folder;
};

const SystemPaths& LibcurlSystemPaths(CURL* handle) {
  static const SystemPaths paths = [handle] {
    SystemPaths p;
    char* value = nullptr;
    if (curl_easy_getinfo(handle, CURLINFO_CAINFO, &value) == CURLE_OK && value) p.bundle = value;
    value = nullptr;
    if (curl_easy_getinfo(handle, CURLINFO_CAPATH, &value) == CURLE_OK && value) p.folder = value;
    return p;
  }();
  return paths;
}

CURLcode InstallStore(CURL* handle, void* ssl_ctx, void* user) {
  const std::string& ca_file = *static_cast<const std::string*>(user);
  const SystemPaths& paths = LibcurlSystemPaths(handle);
  CURLcode code = CURLE_OK;
  StorePtr store = Cache().Get(paths.bundle, paths.folder, ca_file, code);
  if (!store) return code;
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store.get());
  return CURLE_OK;
}

}  // namespace

void UseSharedTrustStore(CURL* handle, const std::string* ca_file) {
  LibcurlSystemPaths(handle);  // learnt while the handle still has libcurl's own paths
  curl_easy_setopt(handle, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, &InstallStore);
  curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, ca_file);
}

}  // namespace corvane
