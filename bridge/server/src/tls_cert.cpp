/*
 * Provides the certificate chain and private key for the local TLS server. ensure_cert loads the
 * pair from the configuration directory if both files exist, decode and belong together; otherwise
 * it removes what is there and writes a fresh self-signed pair for localhost. Loading goes through
 * for_each_pem_section, which hands labelled sections to a callback, and generation returns the
 * same material that it has just written. Private key bytes and their PEM text are kept in
 * SecretBytes buffers rather than ordinary strings. OpenSSL's error queue is shared state, so it
 * is cleared wherever an old entry could be mistaken for a new one.
 */
#include "ravlek/bridge/server/tls_cert.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "ravlek/bridge/server/messages.hpp"
#include "ravlek/core/base/io_error.hpp"
#include "ravlek/core/base/log.hpp"
#include "ravlek/core/base/openssl.hpp"
#include "ravlek/core/base/utf8.hpp"
#include "ravlek/platform/files.hpp"

namespace ravlek::bridge {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view TLS_TARGET = "ravlek_qes_bridge::server::tls";

using core::BioPtr;
using core::PkeyPtr;
using core::X509Ptr;

// The text of the newest OpenSSL error (the queue is emptied).
std::string openssl_error_text(std::string_view fallback) {
  return core::take_openssl_error(core::OpenSslErrorPick::Newest).value_or(std::string(fallback));
}

TlsCertError io_error(const fs::path& p, std::string msg) {
  return TlsCertError{TlsCertErrorKind::Io, p.string(), std::move(msg)};
}
TlsCertError generate_error(std::string msg) {
  return TlsCertError{TlsCertErrorKind::Generate, {}, std::move(msg)};
}

// For the certificate, which is public and can sit in an ordinary string. Bad UTF-8 is reported as
// an Io error, just like a failed read.
Result<std::string, TlsCertError> read_text_file(const fs::path& p) {
  std::string text;
  if (const int err = platform::read_file(p, text); err != 0) {
    return fail(io_error(p, core::display(core::IoError::from_errno(err))));
  }
  if (!core::is_valid_utf8(text)) return fail(io_error(p, "stream did not contain valid UTF-8"));
  return text;
}

// The key's text, straight into a buffer that is wiped when released (no
// staging buffer, no string that reallocates as it grows). Opened without
// blocking, so a FIFO at the path gives an empty or failed read, never a hang.
Result<core::SecretBytes, TlsCertError> read_key_file(const fs::path& p) {
  auto os_error = [&](int err) { return io_error(p, core::display(core::IoError::from_errno(err))); };
  platform::File file;
  if (const int err = platform::open_read_nonblocking(p, file); err != 0) return fail(os_error(err));
  bool regular = false;
  std::uint64_t size = 0;
  if (const int err = platform::describe_open_file(file, regular, size); err != 0) return fail(os_error(err));
  constexpr std::uint64_t kFirstRead = 1u << 20;  // a file that claims more is read as it comes
  // The extra byte lets a short read prove the end of the file: a 300-byte file gets 301 bytes,
  // 300 are read, and the loop ends without growing. It also keeps the buffer from being empty for
  // a reported size of 0, where doubling would never make room.
  core::SecretBytes text(static_cast<std::size_t>(std::min(size, kFirstRead)) + 1);
  std::size_t used = 0;
  for (;;) {
    std::size_t got = 0;
    if (const int err = platform::read_up_to(file, std::span(text).subspan(used), got); err != 0) {
      return fail(os_error(err));
    }
    used += got;
    // Room left over means that the end was reached. A full buffer says nothing yet, so it doubles
    // and reads on.
    if (used < text.size()) break;
    text.resize(text.size() * 2);  // the file grew; the old block is wiped as it goes
  }
  // Cuts the unused tail before the UTF-8 check, so that only bytes from the file are judged and
  // returned.
  text.resize(used);
  if (!core::is_valid_utf8(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()))) {
    return fail(io_error(p, "stream did not contain valid UTF-8"));
  }
  return text;
}

struct PemSection {
  std::string label;
  core::SecretBytes der;
};

// Reads PEM sections in order; calls on_section for each until it returns
// false. A malformed section is an error with the reader's text; the end of
// the text is not. For a key file (`secret`) OpenSSL decodes in its secure
// heap and every buffer is cleared before it is freed.
template <class F>
Result<void, std::string> for_each_pem_section(std::string_view text, bool secret, F&& on_section) {
  // The BIO reads the caller's memory without copying it, so the text must stay alive until this
  // function returns.
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return fail(openssl_error_text("out of memory"));
  const unsigned int flags = PEM_FLAG_EAY_COMPATIBLE | (secret ? PEM_FLAG_SECURE : 0u);
  // Errors left by earlier calls would otherwise be taken for the outcome of the first read below.
  ERR_clear_error();
  while (true) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio_ex(bio.get(), &name, &header, &data, &len, flags) != 1) {
      const unsigned long e = ERR_peek_last_error();
      // OpenSSL reports the end of the sections as "no start line", and does the same for text
      // that holds no PEM at all. Callers therefore have to check for themselves that they found
      // something.
      if (ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE) {
        ERR_clear_error();
        return ok;
      }
      return fail(openssl_error_text("malformed PEM section"));
    }
    PemSection s{name, core::SecretBytes(data, data + len)};
    // The release must match the allocation: with PEM_FLAG_SECURE the buffers come from the secure
    // heap. The section has its own copy by now.
    if (secret) {
      OPENSSL_secure_free(name);
      OPENSSL_secure_free(header);
      OPENSSL_secure_clear_free(data, static_cast<std::size_t>(len));
    } else {
      OPENSSL_free(name);
      OPENSSL_free(header);
      OPENSSL_free(data);
    }
    if (!on_section(std::move(s))) return ok;
  }
}

PkeyPtr decode_key(const TlsMaterial& m) {
  // The decoder advances the pointer it is given, so it gets a local one. It works out the key
  // type from the DER itself, without key_encoding, and returns null on failure.
  const unsigned char* p = m.key.data();
  return PkeyPtr(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(m.key.size())));
}

Result<TlsMaterial, TlsCertError> load_pair(const fs::path& cert_path, const fs::path& key_path) {
  auto cert_text = read_text_file(cert_path);
  if (!cert_text) return fail(cert_text.error());
  auto key_text = read_key_file(key_path);
  if (!key_text) return fail(key_text.error());

  TlsMaterial m;
  auto chain_read = for_each_pem_section(*cert_text, false, [&](PemSection s) {
    // Sections with other labels are skipped and reading goes on to the end, so a malformed
    // section after a good certificate still fails the load. File order is kept, which makes the
    // first entry the server's own certificate.
    if (s.label == "CERTIFICATE") m.chain.emplace_back(s.der.begin(), s.der.end());
    return true;
  });
  if (!chain_read) return fail(io_error(cert_path, chain_read.error()));
  if (m.chain.empty()) return fail(TlsCertError{TlsCertErrorKind::InvalidPem, cert_path.string(), {}});

  bool key_found = false;
  // A view into key_text rather than a copy, so no second, unwiped text of the key comes into
  // being.
  const std::string_view key_view(reinterpret_cast<const char*>(key_text->data()), key_text->size());
  auto key_read = for_each_pem_section(key_view, true, [&](PemSection s) {
    KeyEncoding enc;
    if (s.label == "PRIVATE KEY") {
      enc = KeyEncoding::Pkcs8;
    } else if (s.label == "RSA PRIVATE KEY") {
      enc = KeyEncoding::Pkcs1;
    } else if (s.label == "EC PRIVATE KEY") {
      enc = KeyEncoding::Sec1;
    } else {
      // Passes over sections such as "EC PARAMETERS" that may stand before the key. An encrypted
      // key is passed over as well and ends up as InvalidPem.
      return true;
    }
    m.key = std::move(s.der);
    m.key_encoding = enc;
    key_found = true;
    // Stops at the first usable key; whatever follows it in the file is not read.
    return false;
  });
  if (!key_read) return fail(io_error(key_path, key_read.error()));
  if (!key_found) return fail(TlsCertError{TlsCertErrorKind::InvalidPem, key_path.string(), {}});

  // A key that does not belong to the certificate would make the TLS set-up
  // fail at every later start; treat it like an unreadable pair instead.
  const unsigned char* cp = m.chain.front().data();
  // Only the first certificate is decoded, because the key has to match that one. Further chain
  // entries are kept as raw DER.
  X509Ptr cert(d2i_X509(nullptr, &cp, static_cast<long>(m.chain.front().size())));
  if (!cert) return fail(io_error(cert_path, openssl_error_text("certificate does not decode")));
  PkeyPtr key = decode_key(m);
  if (!key) return fail(io_error(key_path, openssl_error_text("private key does not decode")));
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    // A failed match leaves an entry in the error queue, which could turn up later as the text of
    // an unrelated failure.
    ERR_clear_error();
    return fail(TlsCertError{TlsCertErrorKind::KeyMismatch, key_path.string(), {}});
  }
  return m;
}

// The result is dropped on purpose: a file that is already gone is an ordinary case for the
// callers.
void remove_quietly(const fs::path& p) { (void)platform::remove_file(p); }

Result<void, TlsCertError> write_whole(const fs::path& path, std::string_view bytes, platform::FileAccess access) {
  if (int err = platform::write_file(path, bytes, access))
    return fail(io_error(path, core::display(core::IoError::from_errno(err))));
  return ok;
}

std::vector<std::uint8_t> to_der_x509(X509* x) {
  // The first call with a null target only measures; the second writes and advances p, which is
  // why out.data() is not passed directly. An empty vector signals failure, and the caller tests
  // for it.
  const int n = i2d_X509(x, nullptr);
  if (n <= 0) return {};
  std::vector<std::uint8_t> out(static_cast<std::size_t>(n));
  unsigned char* p = out.data();
  i2d_X509(x, &p);
  return out;
}

}  // namespace

// Generate errors carry no path, and InvalidPem and KeyMismatch carry no message, so each text
// uses just the parts that were filled in.
std::string display(const TlsCertError& e) {
  switch (e.kind) {
    case TlsCertErrorKind::Generate: return "certificate generation failed: " + e.message;
    case TlsCertErrorKind::Io: return "certificate file IO failed at " + e.path + ": " + e.message;
    case TlsCertErrorKind::InvalidPem: return "invalid PEM in " + e.path;
    case TlsCertErrorKind::KeyMismatch:
      return "private key in " + e.path + " does not belong to the certificate";
  }
  return "certificate error";
}

namespace {

// PEM written straight into a wiped buffer, since a key's base64 is as
// secret as its DER.
core::SecretBytes pem_encode_secret(std::string_view label, std::span<const std::uint8_t> der) {
  const std::string begin = "-----BEGIN " + std::string(label) + "-----\r\n";
  const std::string end = "-----END " + std::string(label) + "-----\r\n";
  // The full size is computed up front, so the buffer never grows while it holds key text. For 121
  // bytes, chars is 4 * 41 = 164 and lines is 227 / 64 = 3, matching output lines of 64, 64 and 36
  // characters.
  const std::size_t chars = 4 * ((der.size() + 2) / 3);
  const std::size_t lines = (chars + 63) / 64;
  // One spare byte for the NUL that EVP_EncodeBlock puts after each line.
  core::SecretBytes out(begin.size() + chars + 2 * lines + end.size() + 1);
  std::size_t at = 0;
  std::memcpy(out.data() + at, begin.data(), begin.size());
  at += begin.size();
  // 48 input bytes make exactly 64 characters. As 48 is a multiple of 3, padding can appear only
  // on the last line.
  for (std::size_t i = 0; i < der.size(); i += 48) {
    const std::size_t chunk = std::min<std::size_t>(48, der.size() - i);
    const int n = EVP_EncodeBlock(out.data() + at, der.data() + i, static_cast<int>(chunk));
    // The returned count leaves out the closing NUL, so the carriage return overwrites it.
    at += static_cast<std::size_t>(n);
    out[at++] = '\r';
    out[at++] = '\n';
  }
  std::memcpy(out.data() + at, end.data(), end.size());
  at += end.size();
  out.resize(at);
  return out;
}

}  // namespace

std::string pem_encode(std::string_view label, std::span<const std::uint8_t> der) {
  // The result is an ordinary string that is not wiped, which suits certificates. Key text is
  // taken from pem_encode_secret directly.
  const core::SecretBytes pem = pem_encode_secret(label, der);
  return std::string(pem.begin(), pem.end());
}

Result<TlsMaterial, TlsCertError> generate_self_signed_cert(const fs::path& cert_path,
                                                            const fs::path& key_path) {
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return fail(generate_error(openssl_error_text("key generation failed")));

  // Serial: the first 20 bytes of SHA-256 over the uncompressed public point,
  // top bit cleared so the INTEGER stays positive.
  unsigned char point[133];
  // An uncompressed P-256 point takes 65 bytes, one marker and two coordinates of 32, so it fits
  // the buffer. The call stores the real length here, and just that many bytes are hashed.
  std::size_t point_len = 0;
  if (EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point,
                                      sizeof point, &point_len) != 1) {
    return fail(generate_error(openssl_error_text("public key not readable")));
  }
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(point, point_len, digest);
  // With the top bit set, DER would put a zero byte in front and the serial would grow to 21
  // bytes, past the usual limit of 20. A first byte of 0x9A becomes 0x1A.
  digest[0] &= 0x7F;
  core::BignumPtr serial_bn(BN_bin2bn(digest, 20, nullptr));

  X509Ptr x(X509_new());
  if (!x || !serial_bn) return fail(generate_error(openssl_error_text("out of memory")));
  // Each step is chained through okay, so the first failure skips the rest and one check further
  // down reports it.
  bool okay = X509_set_version(x.get(), X509_VERSION_3) == 1 &&
              BN_to_ASN1_INTEGER(serial_bn.get(), X509_get_serialNumber(x.get())) != nullptr;

  const std::time_t now = std::time(nullptr);
  // Both dates start from the same clock reading, so the span is exactly CERT_VALIDITY_DAYS.
  okay = okay && ASN1_TIME_set(X509_getm_notBefore(x.get()), now) != nullptr &&
         ASN1_TIME_adj(X509_getm_notAfter(x.get()), now, CERT_VALIDITY_DAYS, 0) != nullptr;

  // Points into the certificate, which keeps ownership, so it must not be freed here. The same
  // name is then set as issuer, as a self-signed certificate needs.
  X509_NAME* name = X509_get_subject_name(x.get());
  okay = okay && X509_NAME_add_entry_by_NID(name, NID_commonName, V_ASN1_UTF8STRING,
                                            reinterpret_cast<const unsigned char*>("localhost"), -1,
                                            -1, 0) == 1;
  okay = okay && X509_set_issuer_name(x.get(), name) == 1 && X509_set_pubkey(x.get(), key.get()) == 1;
  if (!okay) return fail(generate_error(openssl_error_text("certificate fields rejected")));

  core::GeneralNamesPtr names(sk_GENERAL_NAME_new_null());
  // Takes over the value: it is freed on failure, or else belongs to the GENERAL_NAME, which
  // belongs to the list once pushed. A null value from a failed allocation is caught here, so the
  // callers need not test for it.
  auto add_name = [&](int type, ASN1_STRING* value) {
    GENERAL_NAME* g = GENERAL_NAME_new();
    if (!g || !value) {
      GENERAL_NAME_free(g);
      ASN1_STRING_free(value);
      return false;
    }
    GENERAL_NAME_set0_value(g, type, value);
    return sk_GENERAL_NAME_push(names.get(), g) > 0;
  };
  ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
  if (dns) ASN1_STRING_set(dns, "localhost", 9);
  const unsigned char v4[4] = {127, 0, 0, 1};
  unsigned char v6[16] = {};
  v6[15] = 1;
  ASN1_OCTET_STRING* ip4 = ASN1_OCTET_STRING_new();
  if (ip4) ASN1_OCTET_STRING_set(ip4, v4, 4);
  ASN1_OCTET_STRING* ip6 = ASN1_OCTET_STRING_new();
  if (ip6) ASN1_OCTET_STRING_set(ip6, v6, 16);
  // names is tested first because add_name pushes into it. The extension call encodes the list,
  // which stays owned by its smart pointer.
  okay = names && add_name(GEN_DNS, dns) && add_name(GEN_IPADD, ip4) && add_name(GEN_IPADD, ip6) &&
         X509_add1_ext_i2d(x.get(), NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) == 1;
  if (!okay) return fail(generate_error(openssl_error_text("subjectAltName rejected")));

  // Signing must come after every field and extension is set, since the signature covers them all.
  // On success it returns the signature's length, hence the test against zero.
  if (X509_sign(x.get(), key.get(), EVP_sha256()) <= 0) {
    return fail(generate_error(openssl_error_text("signing failed")));
  }

  TlsMaterial m;
  m.chain.push_back(to_der_x509(x.get()));
  core::Pkcs8Ptr p8(EVP_PKEY2PKCS8(key.get()));
  if (!p8) return fail(generate_error(openssl_error_text("PKCS#8 encoding failed")));
  const int p8_len = i2d_PKCS8_PRIV_KEY_INFO(p8.get(), nullptr);
  // The empty check catches a failed to_der_x509, which has no other way to report it.
  if (p8_len <= 0 || m.chain.front().empty()) return fail(generate_error(openssl_error_text("encoding failed")));
  m.key.resize(static_cast<std::size_t>(p8_len));
  unsigned char* kp = m.key.data();
  i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &kp);
  m.key_encoding = KeyEncoding::Pkcs8;

  const std::string cert_pem = pem_encode("CERTIFICATE", m.chain.front());
  const core::SecretBytes key_pem = pem_encode_secret("PRIVATE KEY", m.key);
  // The certificate goes first. If writing the key then fails, the next start finds a missing or
  // mismatched key and generates a new pair, so a half-written state repairs itself.
  auto w1 = write_whole(cert_path, cert_pem, platform::FileAccess::Default);
  if (!w1) return fail(w1.error());
  // Readable by the owner alone; a link at the path is removed, never followed.
  auto w2 = write_whole(key_path, std::string_view(reinterpret_cast<const char*>(key_pem.data()), key_pem.size()),
                        platform::FileAccess::OwnerOnly);
  if (!w2) return fail(w2.error());
  return m;
}

Result<TlsMaterial, TlsCertError> ensure_cert(const fs::path& config_dir) {
  const fs::path cert_path = config_dir / "cert.pem";
  const fs::path key_path = config_dir / "key.pem";
  // If just one of the two files exists, nothing is loaded and both are written anew, without the
  // warning below.
  const bool both = platform::exists(cert_path) && platform::exists(key_path);
  if (both) {
    auto pair = load_pair(cert_path, key_path);
    if (pair) return pair;
    log::warn(TLS_TARGET, "TLS cert on disk unreadable (" + display(pair.error()) +
                              ") \xE2\x80\x94 regenerating self-signed pair");
    // Both go, even when only one was at fault, so that if generation fails no half of the
    // rejected pair stays behind.
    remove_quietly(cert_path);
    remove_quietly(key_path);
  }
  // The entity tag named the downloaded pair we no longer hold; keeping it
  // would let the next download be answered "not modified".
  remove_quietly(config_dir / "cert.etag");
  // A failure here goes straight to the caller; there is no further fallback.
  return generate_self_signed_cert(cert_path, key_path);
}

}  // namespace ravlek::bridge
