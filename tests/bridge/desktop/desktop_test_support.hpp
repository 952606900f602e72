/*
 * Gives a desktop test an isolated user environment and the means to check the signatures it gets
 * back. A Profile redirects the environment for as long as it lives, and its path methods name
 * places inside that temporary tree. The base64 pair converts between raw bytes and message text,
 * and signature_verifies takes the decoded bytes together with the certificate and the digest. The
 * environment belongs to the whole process, so a Profile must exist before the code under test
 * reads it, and profiles that overlap must end in reverse order.
 */
#pragma once
// What the desktop role's tests share: a profile of their own (HOME and the
// XDG folders in a temporary folder), SoftHSM2 approved in its config.json,
// base64, and the check of a signature against a certificate.
#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ravlek/core/base/app_dirs.hpp"
#include "ravlek/core/middleware/candidates.hpp"
#include "ravlek/test/temp_dir.hpp"
#include "ravlek/test/token_fixture.hpp"

namespace ravlek::test {

class Profile {
 public:
  Profile() {
    for (const char* v : {"HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME"}) {
      const char* old = std::getenv(v);
      // Copied into a string because a later setenv may invalidate the pointer from getenv;
      // nullopt records that the variable was unset, so the destructor unsets it again.
      saved_.emplace_back(v, old ? std::optional<std::string>(old) : std::nullopt);
    }
    // Only the home folder is created; the config and state folders do not exist until something
    // makes them.
    std::filesystem::create_directories(home());
    setenv("HOME", home().c_str(), 1);
    setenv("XDG_CONFIG_HOME", xdg_config().c_str(), 1);
    setenv("XDG_STATE_HOME", state_dir().c_str(), 1);
  }
  ~Profile() {
    for (const auto& [name, value] : saved_) {
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
  }
  // A copy would restore the environment a second time when it is destroyed.
  Profile(const Profile&) = delete;
  Profile& operator=(const Profile&) = delete;

  std::filesystem::path root() const { return temp_.path(); }
  std::filesystem::path home() const { return temp_.path() / "home"; }
  std::filesystem::path xdg_config() const { return temp_.path() / "config"; }
  std::filesystem::path state_dir() const { return temp_.path() / "state"; }
  std::filesystem::path config_dir() const { return xdg_config() / "ravlek-qes"; }
  // This lies under the home folder, not under config_dir(), so file("config.json") names a
  // different path.
  std::filesystem::path config_json() const { return home() / ".ravlek-qes" / "config.json"; }
  std::filesystem::path autostart_entry() const {
    return xdg_config() / "autostart" / "org.ravlek.qes-helper.desktop";
  }
  std::filesystem::path fatal_log() const { return state_dir() / "ravlek-qes-helper" / "Logs" / "fatal.log"; }
  std::filesystem::path file(const std::string& name) const { return config_dir() / name; }

  // SoftHSM2 approved the way a user approves a hand-picked module.
  void approve_softhsm() const {
    core::Config c;
    // Symbolic links are resolved first, so the stored path and the hash below refer to the same
    // real file; canonical throws if the module is not there.
    c.pkcs11_module_path = std::filesystem::canonical(SOFTHSM_MODULE).string();
    c.pkcs11_module_sha256 = core::sha256_file_hex(*c.pkcs11_module_path).value();
    (void)core::save_config(config_json(), c);
  }

 private:
  TempDir temp_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

inline std::string base64(const std::vector<std::uint8_t>& bytes) {
  // The extra byte is for the terminating NUL that EVP_EncodeBlock writes but does not count: 4
  // input bytes need 9, and the resize below keeps 8.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

inline std::vector<std::uint8_t> unbase64(const std::string& text) {
  std::vector<std::uint8_t> out(3 * (text.size() / 4) + 3);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  // Malformed text gives an empty vector, the same result as empty text.
  if (n < 0) return {};
  std::size_t len = static_cast<std::size_t>(n);
  // The decoder counts padding as zero bytes, so one byte is taken off for each trailing "=":
  // "TQ==" decodes to 3 bytes, of which 1 is kept.
  for (std::size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) --len;
  out.resize(len);
  return out;
}

// RSA keys sign PKCS#1 v1.5 over the SHA-256 DigestInfo; EC keys give raw r||s.
inline bool signature_verifies(const std::vector<std::uint8_t>& cert_der, const std::vector<std::uint8_t>& digest,
                               const std::vector<std::uint8_t>& sig) {
  // d2i_X509 advances the pointer it is given, hence a separate variable.
  const unsigned char* p = cert_der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(cert_der.size()));
  if (!x) return false;
  EVP_PKEY* key = X509_get_pubkey(x);
  X509_free(x);
  if (!key) return false;
  std::vector<std::uint8_t> der_sig = sig;
  bool ok = false;
  if (EVP_PKEY_get_base_id(key) == EVP_PKEY_EC) {
    // OpenSSL verifies ECDSA signatures in DER form, so the raw one is split in the middle and
    // encoded again: 64 bytes give r from the first 32 and s from the last 32.
    const std::size_t half = sig.size() / 2;
    ECDSA_SIG* es = ECDSA_SIG_new();
    // The signature object takes ownership of both numbers, so ECDSA_SIG_free releases them too.
    ECDSA_SIG_set0(es, BN_bin2bn(sig.data(), static_cast<int>(half), nullptr),
                   BN_bin2bn(sig.data() + half, static_cast<int>(half), nullptr));
    unsigned char* out = nullptr;
    const int len = i2d_ECDSA_SIG(es, &out);
    der_sig.assign(out, out + (len > 0 ? len : 0));
    OPENSSL_free(out);
    ECDSA_SIG_free(es);
  }
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  if (ctx && EVP_PKEY_verify_init(ctx) == 1) {
    if (EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA) {
      // These settings are accepted only after verify_init. Naming SHA-256 makes OpenSSL expect
      // the DigestInfo around the hash, so digest must be the bare 32 bytes.
      EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
      EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256());
    }
    // Only 1 means a match; 0 and negative error codes both count as not verified.
    ok = EVP_PKEY_verify(ctx, der_sig.data(), der_sig.size(), digest.data(), digest.size()) == 1;
  }
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

}  // namespace ravlek::test
