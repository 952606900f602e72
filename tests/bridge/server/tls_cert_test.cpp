// cert.pem and key.pem in real temporary folders: what is loaded, what is
// regenerated, what the generated certificate holds, and write failures.
#include <gtest/gtest.h>

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>

#include "ravlek/bridge/server/tls_cert.hpp"
#include "ravlek/bridge/server/ws_server.hpp"
#include "ravlek/test/cert_builder.hpp"
#include "ravlek/test/temp_dir.hpp"

namespace {

using namespace ravlek::bridge;
using ravlek::test::CertBuilder;
using ravlek::test::read_file;
using ravlek::test::TempDir;
using ravlek::test::TestKey;
using ravlek::test::write_file;
namespace fs = std::filesystem;

// Gives unique_ptr the matching OpenSSL free call. A null pointer never reaches it, because
// unique_ptr skips the deleter when it holds nothing.
struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

X509Ptr decode(const std::vector<std::uint8_t>& der) {
  // d2i_X509 moves the pointer it is given past the bytes it has read, so it gets a local copy. If
  // the bytes do not parse it returns null, which comes back as an empty X509Ptr.
  const unsigned char* p = der.data();
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

std::string pem_of_der(const char* label, const std::vector<std::uint8_t>& der) { return pem_encode(label, der); }

// A traditional (PKCS#1 / SEC1) PEM of a key.
std::string traditional_pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // The null cipher and passphrase leave the key unencrypted. The label follows the key type: "EC
  // PRIVATE KEY" for an EC key, "RSA PRIVATE KEY" for an RSA key.
  PEM_write_bio_PrivateKey_traditional(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  // data points into the BIO's own buffer and has no terminator to rely on, so the copy uses the
  // length and must be made before BIO_free.
  std::string s(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return s;
}

TEST(TlsCert, GeneratedCertificateFields) {
  TempDir dir;
  auto m = generate_self_signed_cert(dir / "cert.pem", dir / "key.pem");
  // gtest evaluates the streamed message only when the assertion fails, so error() is not called
  // on a successful result.
  ASSERT_TRUE(m) << display(m.error());
  ASSERT_EQ(m->chain.size(), 1u);
  EXPECT_EQ(m->key_encoding, KeyEncoding::Pkcs8);
  auto x = decode(m->chain[0]);
  ASSERT_TRUE(x);
  EXPECT_EQ(X509_get_version(x.get()), X509_VERSION_3);
  EXPECT_EQ(X509_get_signature_nid(x.get()), NID_ecdsa_with_SHA256);
  // X509_NAME_cmp gives 0 for equal names; a self-signed certificate names itself as issuer.
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(x.get()), X509_get_issuer_name(x.get())), 0);
  X509_NAME* subject = X509_get_subject_name(x.get());
  ASSERT_EQ(X509_NAME_entry_count(subject), 1);
  X509_NAME_ENTRY* cn = X509_NAME_get_entry(subject, 0);
  EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(cn)), NID_commonName);
  EXPECT_EQ(ASN1_STRING_type(X509_NAME_ENTRY_get_data(cn)), V_ASN1_UTF8STRING);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(X509_NAME_ENTRY_get_data(cn)))), "localhost");

  // Exactly one extension, the SAN, not critical, in the given order.
  ASSERT_EQ(X509_get_ext_count(x.get()), 1);
  X509_EXTENSION* ext = X509_get_ext(x.get(), 0);
  EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(ext)), NID_subject_alt_name);
  EXPECT_EQ(X509_EXTENSION_get_critical(ext), 0);
  // This call decodes a new list that the test owns, hence the GENERAL_NAMES_free below. The
  // extension taken above still belongs to the certificate and is not freed.
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x.get(), NID_subject_alt_name, nullptr, nullptr));
  ASSERT_EQ(sk_GENERAL_NAME_num(names), 3);
  EXPECT_EQ(sk_GENERAL_NAME_value(names, 0)->type, GEN_DNS);
  EXPECT_EQ(sk_GENERAL_NAME_value(names, 1)->type, GEN_IPADD);
  // An address entry holds raw bytes, so the length tells the family: 4 for IPv4, 16 for IPv6. The
  // X509_check calls below pin down which addresses they are.
  EXPECT_EQ(ASN1_STRING_length(sk_GENERAL_NAME_value(names, 1)->d.iPAddress), 4);
  EXPECT_EQ(ASN1_STRING_length(sk_GENERAL_NAME_value(names, 2)->d.iPAddress), 16);
  GENERAL_NAMES_free(names);
  // The X509_check functions return 1 for a match, 0 for none and a negative number on error.
  // Comparing with 1 keeps an error from passing as true.
  EXPECT_EQ(X509_check_host(x.get(), "localhost", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_ip_asc(x.get(), "127.0.0.1", 0), 1);
  EXPECT_EQ(X509_check_ip_asc(x.get(), "::1", 0), 1);

  int days = 0, secs = 0;
  // The gap is split into whole days and leftover seconds, so both must be checked: a validity one
  // second too long would still give the right number of days.
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(x.get()), X509_get0_notAfter(x.get())), 1);
  EXPECT_EQ(days, CERT_VALIDITY_DAYS);
  EXPECT_EQ(secs, 0);
  // -1 means the time is not later than now, so the certificate must already be valid at the
  // moment it is made.
  EXPECT_EQ(X509_cmp_current_time(X509_get0_notBefore(x.get())), -1);

  // Serial: SHA-256 of the uncompressed point, 20 bytes, top bit cleared.
  EVP_PKEY* pub = X509_get0_pubkey(x.get());
  EXPECT_EQ(EVP_PKEY_get_bits(pub), 256);
  // An uncompressed P-256 point is 65 bytes: the 0x04 prefix, then X and Y with 32 bytes each.
  unsigned char point[65];
  std::size_t point_len = 0;
  ASSERT_EQ(EVP_PKEY_get_octet_string_param(pub, "encoded-pub-key", point, sizeof point, &point_len), 1);
  ASSERT_EQ(point_len, 65u);
  unsigned char digest[32];
  EVP_Digest(point, point_len, digest, nullptr, EVP_sha256(), nullptr);
  // A DER integer is signed. With the top bit cleared, a first byte of 0x9C becomes 0x1C, and the
  // serial stays positive without an extra leading zero byte.
  digest[0] &= 0x7F;
  BIGNUM* expected = BN_bin2bn(digest, 20, nullptr);
  // Both sides are compared as numbers, so a leading zero byte dropped by the DER encoding makes
  // no difference. Both BIGNUMs belong to the test.
  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x.get()), nullptr);
  EXPECT_EQ(BN_cmp(expected, serial), 0);
  BN_free(expected);
  BN_free(serial);
}

TEST(TlsCert, PemFilesUseCrlfAnd64CharacterLines) {
  TempDir dir;
  ASSERT_TRUE(generate_self_signed_cert(dir / "cert.pem", dir / "key.pem"));
  for (auto [file, label] : {std::pair{"cert.pem", "CERTIFICATE"}, std::pair{"key.pem", "PRIVATE KEY"}}) {
    const std::string text = read_file(dir / file);
    // The loop below depends on this: when the text ends in CRLF, each search finds an end and pos
    // stops exactly at text.size().
    ASSERT_TRUE(text.ends_with("\r\n")) << file;
    std::vector<std::string> lines;
    for (std::size_t pos = 0; pos < text.size();) {
      const std::size_t end = text.find("\r\n", pos);
      ASSERT_NE(end, std::string::npos);
      lines.push_back(text.substr(pos, end - pos));
      pos = end + 2;
    }
    // The first LF must belong to the first CRLF. In "A\r\n" the CRLF is at 1 and the LF at 2. A
    // bare LF further down is caught by the search inside each body line.
    EXPECT_EQ(text.find('\n'), text.find("\r\n") + 1);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines.front(), std::string("-----BEGIN ") + label + "-----");
    EXPECT_EQ(lines.back(), std::string("-----END ") + label + "-----");
    for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
      if (i + 2 < lines.size()) {
        EXPECT_EQ(lines[i].size(), 64u) << file << i;
      }
      EXPECT_LE(lines[i].size(), 64u);
      EXPECT_EQ(lines[i].find('\n'), std::string::npos);
    }
  }
  struct stat st {};
  ASSERT_EQ(::stat((dir / "key.pem").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(TlsCert, TwoGenerationsDiffer) {
  TempDir dir;
  auto a = generate_self_signed_cert(dir / "a.pem", dir / "ak.pem");
  auto b = generate_self_signed_cert(dir / "b.pem", dir / "bk.pem");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->key, b->key);
  auto xa = decode(a->chain[0]), xb = decode(b->chain[0]);
  // The serial is derived from the public key, so a new key must also bring a new serial.
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(xa.get()), X509_get0_serialNumber(xb.get())), 0);
}

TEST(TlsCert, UsablePairIsLoadedUnchanged) {
  TempDir dir;
  auto first = ensure_cert(dir.path());
  ASSERT_TRUE(first);
  // Regeneration removes cert.etag, so writing one between the two calls makes an unwanted
  // regeneration visible.
  write_file(dir / "cert.etag", "\"e1\"");
  const std::string cert_before = read_file(dir / "cert.pem");
  auto second = ensure_cert(dir.path());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->chain, first->chain);
  EXPECT_EQ(second->key, first->key);
  EXPECT_EQ(read_file(dir / "cert.pem"), cert_before);
  EXPECT_EQ(read_file(dir / "cert.etag"), "\"e1\"");  // untouched while the pair is usable
}

TEST(TlsCert, ForeignSectionsKeyFormsChainAndExpiry) {
  auto ca = CertBuilder().subject("CN", "CA").build();
  auto other = CertBuilder().subject("CN", "Other").build();
  struct Case {
    const char* name;
    TestKey key;
    bool traditional;
    KeyEncoding expected;
  };
  std::vector<Case> cases = {{"pkcs8 ec", TestKey::ec(), false, KeyEncoding::Pkcs8},
                             {"sec1", TestKey::ec(), true, KeyEncoding::Sec1},
                             {"pkcs1", TestKey::rsa(2048), true, KeyEncoding::Pkcs1}};
  for (auto& c : cases) {
    TempDir dir;
    // Expired a year ago; expiry never regenerates.
    auto leaf = CertBuilder().subject("CN", "localhost").key(c.key).validity(std::time(nullptr) - 400 * 86400, std::time(nullptr) - 30 * 86400).build();
    // Certificates must be picked out past a key section and loose text, and kept in file order
    // with the leaf first.
    write_file(dir / "cert.pem", c.key.private_pem() + "text between\n" + leaf.pem() + ca.pem() + other.pem());
    // The reverse mix: a certificate stands before the key and a BEGIN line with no END follows
    // it. Neither may stop the key from being found.
    write_file(dir / "key.pem", ca.pem() + (c.traditional ? traditional_pem(c.key.get()) : c.key.private_pem()) +
                                    "-----BEGIN GARBAGE-----\n");
    write_file(dir / "cert.etag", "x");
    auto m = ensure_cert(dir.path());
    ASSERT_TRUE(m) << c.name << ": " << display(m.error());
    ASSERT_EQ(m->chain.size(), 3u) << c.name;
    EXPECT_EQ(m->chain[0], leaf.der) << c.name;
    EXPECT_EQ(m->chain[1], ca.der) << c.name;
    EXPECT_EQ(m->chain[2], other.der) << c.name;
    EXPECT_EQ(m->key_encoding, c.expected) << c.name;
    EXPECT_TRUE(fs::exists(dir / "cert.etag")) << c.name;
    // The TLS layer takes every form.
    auto server = WsServer::create(0, *m, nullptr);
    // Port 0 and a null handler are enough here, since the server is only created and never
    // started.
    EXPECT_TRUE(server) << c.name << ": " << (server ? "" : display(server.error()));
  }
}

TEST(TlsCert, BrokenOrIncompletePairsAreRegenerated) {
  auto good = CertBuilder().subject("CN", "localhost").build();
  auto stranger = TestKey::ec();
  // nullopt leaves the file out, while an empty string writes an empty file; the two are separate
  // cases.
  struct Case {
    const char* name;
    std::optional<std::string> cert;
    std::optional<std::string> key;
  };
  const std::vector<Case> cases = {
      {"empty cert.pem", "", good.key.private_pem()},
      {"no key section", good.pem(), good.pem()},
      {"key of another certificate", good.pem(), stranger.private_pem()},
      {"cert not UTF-8", good.pem() + "\xFF\xFE", good.key.private_pem()},
      {"begin without end", "-----BEGIN CERTIFICATE-----\nAAAA\n", good.key.private_pem()},
      {"bad base64", "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n", good.key.private_pem()},
      {"certificate bytes not X.509", pem_of_der("CERTIFICATE", {1, 2, 3}), good.key.private_pem()},
      {"key missing", good.pem(), std::nullopt},
      {"cert missing", std::nullopt, good.key.private_pem()},
      {"both missing", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    TempDir dir;
    if (c.cert) write_file(dir / "cert.pem", *c.cert);
    if (c.key) write_file(dir / "key.pem", *c.key);
    write_file(dir / "cert.etag", "\"old\"");
    auto m = ensure_cert(dir.path());
    ASSERT_TRUE(m) << c.name << ": " << display(m.error());
    // A sound half is not kept either: with "key missing" the certificate on disk is valid, yet a
    // new one must take its place.
    EXPECT_NE(m->chain[0], good.der) << c.name;
    EXPECT_FALSE(fs::exists(dir / "cert.etag")) << c.name;
    // What is on disk now loads as the same pair.
    auto again = ensure_cert(dir.path());
    ASSERT_TRUE(again) << c.name;
    // Each generation makes a new key, so equal results show that the second call read the files
    // back and did not generate again.
    EXPECT_EQ(again->chain, m->chain) << c.name;
    EXPECT_EQ(again->key, m->key) << c.name;
  }
}

TEST(TlsCert, WriteFailures) {
  {
    // The config folder is a file: cert.pem cannot be written.
    TempDir dir;
    // With a plain file in the folder's place, no path below it can be opened or created.
    write_file(dir / "cfg", "file");
    auto m = ensure_cert(dir / "cfg");
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().kind, TlsCertErrorKind::Io);
    EXPECT_EQ(m.error().path, (dir / "cfg" / "cert.pem").string());
    // Only the start of the message is fixed; the reason after the last colon is left open.
    EXPECT_TRUE(display(m.error()).starts_with("certificate file IO failed at " + (dir / "cfg" / "cert.pem").string() + ": "))
        << display(m.error());
  }
  {
    // key.pem is a folder: the new cert.pem stays, the error names key.pem.
    TempDir dir;
    // The subfolder keeps key.pem from being an empty folder, which a simple remove could clear
    // away.
    fs::create_directories(dir / "key.pem" / "sub");
    auto m = ensure_cert(dir.path());
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().path, (dir / "key.pem").string());
    EXPECT_TRUE(read_file(dir / "cert.pem").starts_with("-----BEGIN CERTIFICATE-----\r\n"));
  }
  {
    // A link at key.pem is replaced, not followed.
    TempDir dir;
    // The target holds no key and there is no cert.pem, so a new pair has to be written. Writing
    // through the link would overwrite "keep".
    write_file(dir / "target", "keep");
    fs::create_symlink(dir / "target", dir / "key.pem");
    auto m = ensure_cert(dir.path());
    ASSERT_TRUE(m) << display(m.error());
    EXPECT_EQ(read_file(dir / "target"), "keep");
    EXPECT_FALSE(fs::is_symlink(dir / "key.pem"));
  }
}

TEST(TlsCert, ServerRefusesAKeyThatDoesNotMatch) {
  TempDir dir;
  auto a = generate_self_signed_cert(dir / "a.pem", dir / "ak.pem");
  auto b = generate_self_signed_cert(dir / "b.pem", dir / "bk.pem");
  ASSERT_TRUE(a && b);
  // Each half is well formed by itself, so the only reason to refuse is that key and certificate
  // do not belong together.
  TlsMaterial mixed{a->chain, b->key, KeyEncoding::Pkcs8};
  auto s = WsServer::create(0, mixed, nullptr);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, WsServerErrorKind::TlsConfig);
  EXPECT_TRUE(display(s.error()).starts_with("TLS config: ")) << display(s.error());
  // Here the key bytes are not a DER key at all, so creation must fail even before any comparison
  // with the certificate.
  TlsMaterial garbage{a->chain, {1, 2, 3}, KeyEncoding::Pkcs8};
  EXPECT_FALSE(WsServer::create(0, garbage, nullptr));
}

}  // namespace
