// The Secret Service vault on libsecret: each credential is one item of the
// default collection, found by the attributes "target" and "user" of our own
// schema; its label is the target name and its secret the raw bytes.
#include <libsecret/secret.h>

#include <cerrno>

#include "pkg/base/unicode.h"
#include "platform/secret/secret.h"

namespace platform::secret {
namespace {

// Built on first use and kept until the process ends, so the pointer given to libsecret stays
// valid during a call.
const SecretSchema* schema() {
  static const SecretSchema s = [] {
    SecretSchema x{};
    x.name = "org.tavrin.Desktop.Credential";
    x.flags = SECRET_SCHEMA_NONE;
    x.attributes[0] = {"target", SECRET_SCHEMA_ATTRIBUTE_STRING};
    x.attributes[1] = {"user", SECRET_SCHEMA_ATTRIBUTE_STRING};
    // An entry with a null name ends the attribute list.
    x.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return x;
  }();
  return &s;
}

// The text of a GError (and frees it).
base::Error takeError(GError* e, const char* fallback) {
  // The message is copied before the error is freed. A null error, or one without a message, gives
  // the fallback text.
  std::string msg = e && e->message ? e->message : fallback;
  if (e) g_error_free(e);
  return base::NewError(msg);
}

// D-Bus carries text as UTF-8 only; a zero character would cut the name.
base::Error checkText(const std::string& s) {
  if (s.find('\0') != std::string::npos || !base::ValidUTF8(s)) return base::Errno(EINVAL);
  return {};
}

// Attribute table for one libsecret call. It has no free functions and only borrows its keys and
// values, so the strings given to Put must outlive it.
struct Attrs {
  GHashTable* t = g_hash_table_new(g_str_hash, g_str_equal);
  ~Attrs() { g_hash_table_unref(t); }
  void Put(const char* k, const std::string& v) {
    g_hash_table_insert(t, const_cast<char*>(k), const_cast<char*>(v.c_str()));
  }
};

// Owns one reference to the service proxy and runs its calls one at a time under the mutex. Names
// are checked before the lock is taken, so a bad one never reaches the service.
class ServiceVault : public Vault {
 public:
  explicit ServiceVault(SecretService* s) : svc_(s) {}
  ~ServiceVault() override { g_object_unref(svc_); }

  base::Error Read(const std::string& target, std::string* secret) override {
    if (base::Error e = checkText(target)) return e;
    std::lock_guard lk(mu_);
    Attrs a;
    a.Put("target", target);
    GError* err = nullptr;
    // Searches by target alone, because the caller does not know the user name. A null value
    // without an error means that nothing matched.
    SecretValue* v = secret_service_lookup_sync(svc_, schema(), a.t, nullptr, &err);
    if (err) return takeError(err, "secret service lookup failed");
    if (!v) return ErrNotFound;
    gsize n = 0;
    const gchar* p = secret_value_get(v, &n);
    // The length is passed on, so zero bytes inside the secret survive. The bytes belong to the
    // value and must be copied before it is released.
    secret->assign(p ? p : "", p ? n : 0);
    secret_value_unref(v);
    return {};
  }

  base::Error Write(const Credential& c) override {
    if (base::Error e = checkText(c.target)) return e;
    if (base::Error e = checkText(c.user)) return e;
    std::lock_guard lk(mu_);
    Attrs a;
    a.Put("target", c.target);
    a.Put("user", c.user);
    // Takes its own copy of the bytes, with an explicit length because the secret may hold zeros.
    SecretValue* v = secret_value_new(c.secret.data(), static_cast<gssize>(c.secret.size()),
                                      "application/octet-stream");
    GError* err = nullptr;
    gboolean ok = secret_service_store_sync(svc_, schema(), a.t, SECRET_COLLECTION_DEFAULT, c.target.c_str(), v,
                                            nullptr, &err);
    // Released before the result is looked at, so the failure path does not leak it.
    secret_value_unref(v);
    if (!ok || err) return takeError(err, "secret service store failed");
    return {};
  }

  base::Error Delete(const std::string& target) override {
    if (base::Error e = checkText(target)) return e;
    std::lock_guard lk(mu_);
    Attrs a;
    a.Put("target", target);
    GError* err = nullptr;
    // False without an error means that no item matched, which becomes ErrNotFound.
    gboolean removed = secret_service_clear_sync(svc_, schema(), a.t, nullptr, &err);
    if (err) return takeError(err, "secret service clear failed");
    if (!removed) return ErrNotFound;
    return {};
  }

 private:
  std::mutex mu_;
  SecretService* svc_;
};

}  // namespace

base::Error OpenSecretService(std::shared_ptr<Vault>* out) {
  GError* err = nullptr;
  // Opens the session for passing secrets now, so a failure shows here and not at the first read.
  // The vault takes over the returned reference.
  SecretService* s = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &err);
  if (!s) return takeError(err, "secret service unavailable");
  if (err) g_error_free(err);
  *out = std::make_shared<ServiceVault>(s);
  return {};
}

}  // namespace platform::secret
