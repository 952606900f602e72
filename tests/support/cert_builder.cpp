/*
 * Builds X.509 certificates for tests, with a small DER writer below and OpenSSL above. The der
 * functions return complete tag-length-value blocks that nest into extension values, which the
 * builder stores as raw bytes beside the subject, validity and key. Setters only record; build()
 * turns the record into an OpenSSL certificate, signs it and returns the DER with the subject's
 * key. That result can be passed to issued_by() of another builder to form a chain. Most OpenSSL
 * failures end in a thrown runtime_error.
 */
#include "ravlek/test/cert_builder.hpp"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

#include "ravlek/core/base/openssl.hpp"

namespace ravlek::test {

namespace {

[[noreturn]] void openssl_fail(const std::string& what) {
  // One failed call can queue several errors; the oldest is the one nearest the cause. An empty
  // queue gives an empty reason.
  const std::string reason = core::take_openssl_error(core::OpenSslErrorPick::Oldest).value_or("");
  throw std::runtime_error("cert_builder: " + what + ": " + reason);
}

std::string bio_text(const core::BioPtr& bio) {
  char* data = nullptr;
  // The BIO keeps ownership of this memory, so the text is copied out before the BIO is freed.
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// The DER of an i2d_* call that allocated it.
Der owned_der(unsigned char* out, int n) {
  // Ownership is taken before the copy, so the buffer is freed even if allocating the vector
  // throws.
  const core::OpenSslMem<unsigned char> owned(out);
  return Der(out, out + n);
}

core::X509Ptr decode_built(const Der& der) {
  // d2i_X509 moves the pointer it is given past the parsed bytes, hence the separate variable.
  const unsigned char* p = der.data();
  core::X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!x) openssl_fail("decode built certificate");
  return x;
}

ASN1_OBJECT* object_for(std::string_view type) {
  // Dotted text first, then OpenSSL's long or short names.
  ASN1_OBJECT* o = OBJ_txt2obj(std::string(type).c_str(), 0);
  if (!o) throw std::runtime_error("cert_builder: unknown attribute or OID " + std::string(type));
  return o;
}

}  // namespace

// ------------------------------------------------------------------------- der

namespace der {

// Lengths below 128 take one byte. Longer ones take a count byte with the high bit set, then the
// length in big-endian order: 200 bytes give 81 C8, and 300 bytes give 82 01 2C.
Der tlv(std::uint8_t tag, const Der& content) {
  Der out{tag};
  const std::size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else {
    Der len;
    // Taking the low byte first and inserting at the front gives big-endian order without leading
    // zero bytes, the shortest form DER asks for.
    for (std::size_t v = n; v; v >>= 8) len.insert(len.begin(), static_cast<std::uint8_t>(v & 0xff));
    out.push_back(static_cast<std::uint8_t>(0x80 | len.size()));
    out.insert(out.end(), len.begin(), len.end());
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

Der cat(const std::vector<Der>& parts) {
  Der out;
  for (const Der& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Der seq(const std::vector<Der>& items) { return tlv(0x30, cat(items)); }
// The items are written in the order given; nothing is sorted here.
Der set(const std::vector<Der>& items) { return tlv(0x31, cat(items)); }

// Encodes the OID content without tag and length. For 1.2.840 the first two arcs give 1 * 40 + 2 =
// 42, or 2A, and 840 = 6 * 128 + 72 gives 86 48, so the body is 2A 86 48.
Der oid_body(std::string_view dotted) {
  std::vector<unsigned long long> arcs;
  unsigned long long cur = 0;
  bool any = false;
  for (char c : dotted) {
    if (c == '.') {
      arcs.push_back(cur);
      cur = 0;
      any = false;
    } else if (c >= '0' && c <= '9') {
      cur = cur * 10 + static_cast<unsigned>(c - '0');
      any = true;
    } else {
      throw std::invalid_argument("der::oid: not a dotted OID: " + std::string(dotted));
    }
  }
  // any is false for empty text or a trailing dot, and arcs is empty when there was no dot at all.
  // The check also guarantees the two arcs that the first encoded number needs.
  if (!any || arcs.empty()) throw std::invalid_argument("der::oid: not a dotted OID: " + std::string(dotted));
  arcs.push_back(cur);
  Der body;
  auto base128 = [&](unsigned long long v) {
    // The last byte holds the low seven bits with a clear high bit; every byte put in front has
    // the high bit set to say that more follow.
    Der tmp{static_cast<std::uint8_t>(v & 0x7f)};
    for (v >>= 7; v; v >>= 7) tmp.insert(tmp.begin(), static_cast<std::uint8_t>(0x80 | (v & 0x7f)));
    body.insert(body.end(), tmp.begin(), tmp.end());
  };
  base128(arcs[0] * 40 + arcs[1]);
  for (std::size_t i = 2; i < arcs.size(); ++i) base128(arcs[i]);
  return body;
}

Der oid(std::string_view dotted) { return tlv(0x06, oid_body(dotted)); }

Der integer(long long v) {
  Der body;
  // Starts from all eight bytes, then drops leading bytes that only repeat the sign. Thus 128
  // becomes 00 80, because without the zero it would read as negative; -1 becomes FF, and 0 keeps
  // one zero byte.
  for (int i = 7; i >= 0; --i) body.push_back(static_cast<std::uint8_t>((static_cast<unsigned long long>(v) >> (8 * i)) & 0xff));
  // Shortest two's-complement form.
  while (body.size() > 1 && ((body[0] == 0x00 && !(body[1] & 0x80)) || (body[0] == 0xff && (body[1] & 0x80))))
    body.erase(body.begin());
  return tlv(0x02, body);
}

// DER allows only FF for true, although BER accepts any nonzero byte.
Der boolean(bool v) { return tlv(0x01, {static_cast<std::uint8_t>(v ? 0xff : 0x00)}); }
Der null() { return tlv(0x05, {}); }
Der octet_string(const Der& content) { return tlv(0x04, content); }

// The first content byte counts the unused low bits of the last byte. It is taken from the caller
// without a check and must be 0 to 7, and 0 when there are no bytes.
Der bit_string(const Der& bytes, int unused_bits) {
  Der body{static_cast<std::uint8_t>(unused_bits)};
  body.insert(body.end(), bytes.begin(), bytes.end());
  return tlv(0x03, body);
}

Der bytes(std::string_view raw) { return Der(raw.begin(), raw.end()); }
Der utf8(std::string_view s) { return tlv(0x0c, bytes(s)); }
Der printable(std::string_view s) { return tlv(0x13, bytes(s)); }
Der ia5(std::string_view s) { return tlv(0x16, bytes(s)); }

// Decodes UTF-8 and writes two big-endian bytes per character. Ç is C3 87 in UTF-8: (3 << 6) | 7
// gives 00C7, stored as 00 C7.
Der bmp(std::string_view utf8_text) {
  Der body;
  for (std::size_t i = 0; i < utf8_text.size();) {
    unsigned char c = static_cast<unsigned char>(utf8_text[i]);
    unsigned cp;
    int extra;
    if (c < 0x80) {
      cp = c;
      extra = 0;
    } else if ((c & 0xe0) == 0xc0) {
      cp = c & 0x1f;
      extra = 1;
    } else if ((c & 0xf0) == 0xe0) {
      cp = c & 0x0f;
      extra = 2;
    } else {
      // Four-byte sequences would need more than 16 bits, and a stray continuation byte cannot
      // start a character; both end here.
      throw std::invalid_argument("der::bmp: only characters of the basic plane");
    }
    // at() throws out_of_range when the text ends inside a character, instead of reading past it.
    for (int k = 1; k <= extra; ++k) cp = (cp << 6) | (static_cast<unsigned char>(utf8_text.at(i + k)) & 0x3f);
    i += 1 + extra;
    body.push_back(static_cast<std::uint8_t>(cp >> 8));
    body.push_back(static_cast<std::uint8_t>(cp & 0xff));
  }
  return tlv(0x1e, body);
}

// The number is or-ed into a single tag byte, so it must be 0 to 30. Number 0 gives A0 when
// constructed and 80 when primitive.
Der context(int number, const Der& content, bool constructed) {
  return tlv(static_cast<std::uint8_t>(0x80 | (constructed ? 0x20 : 0) | number), content);
}

}  // namespace der

// --------------------------------------------------------------------- TestKey

TestKey TestKey::rsa(int bits) {
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits));
  if (!k) openssl_fail("RSA key");
  return TestKey(k);
}

TestKey TestKey::rsa_pss(int bits) {
  core::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA-PSS", nullptr));
  EVP_PKEY* k = nullptr;
  // Each step runs only if the one before succeeded, so a null context never reaches the later
  // calls.
  const bool ok = ctx && EVP_PKEY_keygen_init(ctx.get()) == 1 &&
                  EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) == 1 && EVP_PKEY_generate(ctx.get(), &k) == 1;
  if (!ok) openssl_fail("RSA-PSS key");
  return TestKey(k);
}

TestKey TestKey::ec(std::string_view curve) {
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", std::string(curve).c_str());
  if (!k) openssl_fail("EC key on " + std::string(curve));
  return TestKey(k);
}

// The curve is still a named one, but its parameters are written out in full where the key is
// encoded, instead of the curve's OID.
TestKey TestKey::ec_explicit(std::string_view curve) {
  TestKey k = ec(curve);
  if (!EVP_PKEY_set_utf8_string_param(k.get(), OSSL_PKEY_PARAM_EC_ENCODING, OSSL_PKEY_EC_ENCODING_EXPLICIT))
    openssl_fail("explicit EC parameters");
  return k;
}

TestKey TestKey::ed25519() {
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (!k) openssl_fail("Ed25519 key");
  return TestKey(k);
}

TestKey TestKey::from_pem(std::string_view private_pem) {
  // The BIO reads the caller's text in place without copying it, which is enough because it lives
  // only within this call.
  core::BioPtr bio(BIO_new_mem_buf(private_pem.data(), static_cast<int>(private_pem.size())));
  EVP_PKEY* k = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
  if (!k) openssl_fail("private key PEM");
  return TestKey(k);
}

std::string TestKey::private_pem() const {
  core::BioPtr bio(BIO_new(BIO_s_mem()));
  // The null cipher writes the key unencrypted, so no passphrase is needed to read it back.
  if (!PEM_write_bio_PrivateKey(bio.get(), get(), nullptr, nullptr, 0, nullptr, nullptr))
    openssl_fail("write private key");
  return bio_text(bio);
}

std::string TestKey::public_pem() const {
  core::BioPtr bio(BIO_new(BIO_s_mem()));
  if (!PEM_write_bio_PUBKEY(bio.get(), get())) openssl_fail("write public key");
  return bio_text(bio);
}

Der TestKey::public_der() const {
  unsigned char* p = nullptr;
  int n = i2d_PUBKEY(get(), &p);
  if (n <= 0) openssl_fail("encode public key");
  return owned_der(p, n);
}

// ----------------------------------------------------------- extension values

QcStatement qc_compliance() { return {QC_COMPLIANCE, std::nullopt}; }
QcStatement qc_sscd() { return {QC_SSCD, std::nullopt}; }
// Gives the statement's identifier alone, for checking how a reader treats a type statement that
// lists no types.
QcStatement qc_type_without_info() { return {QC_TYPE, std::nullopt}; }

QcStatement qc_type(const std::vector<std::string>& types) {
  std::vector<Der> oids;
  for (const auto& t : types) oids.push_back(der::oid(t));
  return {QC_TYPE, der::seq(oids)};
}

QcStatement qc_legislation(const std::vector<std::string>& countries) {
  std::vector<Der> items;
  for (const auto& c : countries) items.push_back(der::printable(c));
  return {QC_CC_LEGISLATION, der::seq(items)};
}

// Bit 0 is the highest bit of the first byte. Bits 0 and 1 give C0 with 6 unused bits; bit 8 alone
// gives 00 80 with 7 unused. An empty list gives no bytes and an unused count of 0.
Der key_usage_value(std::initializer_list<KeyUsage> bits) {
  Der bytes;
  int highest = -1;
  for (KeyUsage b : bits) {
    const int i = static_cast<int>(b);
    // Grows only as far as the bit needs, with zeros for the bits between, so the order and
    // repetition of bits do not matter.
    if (static_cast<std::size_t>(i / 8) >= bytes.size()) bytes.resize(static_cast<std::size_t>(i / 8 + 1), 0);
    bytes[static_cast<std::size_t>(i / 8)] |= static_cast<std::uint8_t>(0x80 >> (i % 8));
    highest = std::max(highest, i);
  }
  // A named bit list drops its trailing zero bits in DER.
  const int unused = highest < 0 ? 0 : 7 - highest % 8;
  return der::bit_string(bytes, unused);
}

Der certificate_policies_value(const std::vector<std::string>& policy_oids) {
  std::vector<Der> infos;
  // Each policy is a sequence of its own because qualifiers could follow the OID; none are
  // written.
  for (const auto& p : policy_oids) infos.push_back(der::seq({der::oid(p)}));
  return der::seq(infos);
}

Der qc_statements_value(const std::vector<QcStatement>& statements) {
  std::vector<Der> items;
  for (const auto& s : statements) {
    std::vector<Der> parts{der::oid(s.id)};
    // A statement without info leaves the field out altogether rather than writing a NULL.
    if (s.info) parts.push_back(*s.info);
    items.push_back(der::seq(parts));
  }
  return der::seq(items);
}

// Tag 86 is the primitive context tag 6, the URI choice of a GeneralName, so the text follows
// directly without an IA5String header.
Der uri_name(std::string_view uri) { return der::tlv(0x86, der::bytes(uri)); }

Der authority_info_access_value(const std::vector<std::pair<std::string, Der>>& descriptions) {
  std::vector<Der> items;
  for (const auto& [method, location] : descriptions) items.push_back(der::seq({der::oid(method), location}));
  return der::seq(items);
}

Der extended_key_usage_value(const std::vector<std::string>& oids) {
  std::vector<Der> items;
  for (const auto& o : oids) items.push_back(der::oid(o));
  return der::seq(items);
}

Der basic_constraints_value(bool ca, std::optional<int> path_len) {
  std::vector<Der> items;
  // False is the default and DER leaves defaults out, so a false flag without a path length gives
  // the empty sequence 30 00. A path length is written even when ca is false.
  if (ca) items.push_back(der::boolean(true));
  if (path_len) items.push_back(der::integer(*path_len));
  return der::seq(items);
}

// ------------------------------------------------------------------ BuiltCert

std::string BuiltCert::pem() const {
  // The PEM writer needs an X509 object, so the stored DER is decoded again; bytes that do not
  // parse throw here.
  const core::X509Ptr x = decode_built(der);
  core::BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), x.get());
  return bio_text(bio);
}

Der BuiltCert::subject_der() const {
  const core::X509Ptr x = decode_built(der);
  unsigned char* out = nullptr;
  int n = i2d_X509_NAME(X509_get_subject_name(x.get()), &out);
  return owned_der(out, n);
}

// ---------------------------------------------------------------- CertBuilder

CertBuilder::CertBuilder() : key_(TestKey::ec("P-256")) {
  // The serial starts with byte 01 followed by seven random bytes. It fills eight bytes but stays
  // positive in a signed 64-bit value and is never zero.
  unsigned char r[7];
  RAND_bytes(r, sizeof r);
  serial_ = 1;
  for (unsigned char b : r) serial_ = (serial_ << 8) | b;
  const std::time_t now = std::time(nullptr);
  // Starting a day back keeps the certificate valid when clocks or time zones differ a little.
  validity(now - 86400, now + 365 * 86400);
}

CertBuilder& CertBuilder::subject(std::string_view type, std::string_view value, int tag) {
  subject_.push_back({std::string(type), std::string(value), tag, false});
  return *this;
}

CertBuilder& CertBuilder::subject_same_rdn(std::string_view type, std::string_view value, int tag) {
  // Joins the RDN of the previous attribute. The very first attribute has nothing to join, so it
  // opens its own RDN.
  subject_.push_back({std::string(type), std::string(value), tag, !subject_.empty()});
  return *this;
}

// Once set, this name replaces all attributes added by subject(), whichever was called first.
CertBuilder& CertBuilder::subject_name_der(const Der& name) {
  subject_der_ = name;
  return *this;
}

CertBuilder& CertBuilder::key(TestKey k) {
  key_ = std::move(k);
  return *this;
}

// Keeps its own copy of the issuer. Without this call the certificate is signed with its own key
// and names itself as issuer.
CertBuilder& CertBuilder::issued_by(const BuiltCert& ca) {
  issuer_ = ca;
  return *this;
}

CertBuilder& CertBuilder::serial(long long n) {
  serial_ = n;
  return *this;
}

CertBuilder& CertBuilder::validity(std::time_t not_before, std::time_t not_after) {
  // Writes GeneralizedTime text in UTC with a four-digit year, as 20300102030405Z.
  auto text = [](std::time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d%H%M%SZ", &tm);
    return std::string(buf);
  };
  not_before_ = text(not_before);
  not_after_ = text(not_after);
  return *this;
}

// The text is stored unchecked; build() throws if OpenSSL does not accept it as a time.
CertBuilder& CertBuilder::validity_text(std::string_view not_before, std::string_view not_after) {
  not_before_ = not_before;
  not_after_ = not_after;
  return *this;
}

CertBuilder& CertBuilder::version(int v) {
  version_ = v;
  return *this;
}

// Entries keep their call order, and adding the same OID twice gives two extensions. The value is
// the DER that goes inside the extension's OCTET STRING and is not checked against the OID.
CertBuilder& CertBuilder::extension(std::string_view oid, const Der& value, bool critical) {
  extensions_.push_back({std::string(oid), value, critical});
  return *this;
}

CertBuilder& CertBuilder::key_usage(std::initializer_list<KeyUsage> bits, bool critical) {
  return extension("2.5.29.15", key_usage_value(bits), critical);
}

CertBuilder& CertBuilder::certificate_policies(const std::vector<std::string>& policy_oids) {
  return extension("2.5.29.32", certificate_policies_value(policy_oids));
}

CertBuilder& CertBuilder::qc_statements(const std::vector<QcStatement>& statements) {
  return extension("1.3.6.1.5.5.7.1.3", qc_statements_value(statements));
}

CertBuilder& CertBuilder::authority_info_access(
    const std::vector<std::pair<std::string, std::string>>& method_and_uri) {
  std::vector<std::pair<std::string, Der>> d;
  for (const auto& [m, u] : method_and_uri) d.emplace_back(m, uri_name(u));
  return extension("1.3.6.1.5.5.7.1.1", authority_info_access_value(d));
}

CertBuilder& CertBuilder::extended_key_usage(const std::vector<std::string>& oids) {
  return extension("2.5.29.37", extended_key_usage_value(oids));
}

CertBuilder& CertBuilder::basic_constraints(bool ca, std::optional<int> path_len) {
  return extension("2.5.29.19", basic_constraints_value(ca, path_len), true);
}

// The signature covers the encoded content, so everything must be set before X509_sign. The
// builder is not changed, and calling again gives another certificate with the same serial number.
BuiltCert CertBuilder::build() const {
  core::X509Ptr x(X509_new());
  // The encoded version is one less than the usual name: version 3 is stored as 2.
  if (!X509_set_version(x.get(), version_ - 1)) openssl_fail("version");
  if (!ASN1_INTEGER_set_int64(X509_get_serialNumber(x.get()), serial_)) openssl_fail("serial");

  // Subject.
  core::X509NamePtr name;
  if (subject_der_) {
    const unsigned char* p = subject_der_->data();
    name.reset(d2i_X509_NAME(nullptr, &p, static_cast<long>(subject_der_->size())));
    if (!name.get()) openssl_fail("subject name DER");
  } else {
    name.reset(X509_NAME_new());
    for (const NameEntry& e : subject_) {
      core::Asn1ObjectPtr obj(object_for(e.type));
      std::string bytes = e.value;
      if (e.tag == V_ASN1_BMPSTRING) {
        Der bmp = der::bmp(e.value);
        // der::bmp returns a whole TLV, while OpenSSL wants the content and adds the header
        // itself. A short length makes a 2-byte header; 80 characters are 160 bytes, with header
        // 1E 81 A0, so 2 + 1 = 3 bytes are skipped.
        bytes.assign(bmp.begin() + (bmp[1] & 0x80 ? 2 + (bmp[1] & 0x7f) : 2), bmp.end());
      }
      // The position -1 appends. For the last argument, -1 joins the previous RDN and 0 starts a
      // new one.
      if (!X509_NAME_add_entry_by_OBJ(name.get(), obj.get(), e.tag, reinterpret_cast<const unsigned char*>(bytes.data()),
                                      static_cast<int>(bytes.size()), -1, e.same_rdn ? -1 : 0))
        openssl_fail("subject attribute " + e.type);
    }
  }
  if (!X509_set_subject_name(x.get(), name.get())) openssl_fail("subject");

  // Issuer and signing key.
  EVP_PKEY* signer = key_.get();
  if (issuer_) {
    const unsigned char* p = issuer_->der.data();
    core::X509Ptr ca(d2i_X509(nullptr, &p, static_cast<long>(issuer_->der.size())));
    if (!ca.get()) openssl_fail("issuer certificate");
    // The issuer name is copied from the CA's parsed subject, so it matches that subject even when
    // it came from raw DER. The local ca may then be freed.
    if (!X509_set_issuer_name(x.get(), X509_get_subject_name(ca.get()))) openssl_fail("issuer");
    signer = issuer_->key.get();
  } else if (!X509_set_issuer_name(x.get(), name.get())) {
    openssl_fail("issuer");
  }

  // ASN1_TIME takes both UTCTime with a two-digit year and GeneralizedTime with four.
  core::Asn1StringPtr nb(ASN1_TIME_new()), na(ASN1_TIME_new());
  if (!ASN1_TIME_set_string(nb.get(), not_before_.c_str()) || !ASN1_TIME_set_string(na.get(), not_after_.c_str()))
    openssl_fail("validity text");
  X509_set1_notBefore(x.get(), nb.get());
  X509_set1_notAfter(x.get(), na.get());
  if (!X509_set_pubkey(x.get(), key_.get())) openssl_fail("public key");

  for (const Extension& e : extensions_) {
    core::Asn1ObjectPtr obj(object_for(e.oid));
    core::Asn1StringPtr value(ASN1_OCTET_STRING_new());
    ASN1_OCTET_STRING_set(value.get(), e.value.data(), static_cast<int>(e.value.size()));
    // OpenSSL copies the object and value into the extension, and X509_add_ext copies the
    // extension, so the local owners still free theirs.
    core::X509ExtensionPtr ext(
        X509_EXTENSION_create_by_OBJ(nullptr, obj.get(), e.critical ? 1 : 0, value.get()));
    if (!ext.get() || !X509_add_ext(x.get(), ext.get(), -1)) openssl_fail("extension " + e.oid);
  }

  // EdDSA signs without a separate digest.
  const int id = EVP_PKEY_get_base_id(signer);
  // The choice follows the signer's key, not the certificate's own: an Ed25519 certificate issued
  // by an EC key is signed with SHA-256.
  const EVP_MD* md = (id == EVP_PKEY_ED25519 || id == EVP_PKEY_ED448) ? nullptr : EVP_sha256();
  if (X509_sign(x.get(), signer, md) <= 0) openssl_fail("sign");

  unsigned char* out = nullptr;
  int n = i2d_X509(x.get(), &out);
  if (n <= 0) openssl_fail("encode");
  // The key returned is the subject's, not the signer's, which lets this certificate act as issuer
  // for the next one.
  return BuiltCert{owned_der(out, n), key_};
}

}  // namespace ravlek::test
