/*
 * Builds DER from the inside out: text and identifiers become content bytes, tlv puts a tag and
 * length in front, and the sequence helpers join finished elements and wrap them again. The
 * results are plain byte vectors with no shared state, so pieces can be nested in any order.
 * Content is not checked against its tag, which is what lets a test place a broken element inside
 * a well-framed one.
 */
#pragma once
// Hand-made DER pieces for extension values, so each test states exactly the
// bytes a certificate carries (malformed ones included).
#include <openssl/asn1.h>
#include <openssl/objects.h>

#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ravlek::test::der {

using Bytes = std::vector<std::uint8_t>;

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Picks the shortest length form, as DER demands: 5 bytes give 05, 200 give 81 c8, 300 give 82 01
// 2c. Content must stay under 65536 bytes, because two length bytes are the longest form written.
inline Bytes tlv(std::uint8_t tag, const Bytes& content) {
  Bytes out{tag};
  const std::size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else if (n < 0x100) {
    out.insert(out.end(), {0x81, static_cast<std::uint8_t>(n)});
  } else {
    out.insert(out.end(), {0x82, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

inline Bytes seq(std::initializer_list<Bytes> items) { return tlv(0x30, cat(items)); }
inline Bytes set(std::initializer_list<Bytes> items) { return tlv(0x31, cat(items)); }
inline Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline Bytes printable(std::string_view s) { return tlv(0x13, text(s)); }
inline Bytes utf8(std::string_view s) { return tlv(0x0c, text(s)); }
inline Bytes ia5(std::string_view s) { return tlv(0x16, text(s)); }

// The body (content bytes) of a dotted identifier.
inline Bytes oid_body(const std::string& dotted) {
  // The 1 makes OpenSSL accept dotted numbers only, so a name such as "commonName" ends in the
  // exception.
  ASN1_OBJECT* o = OBJ_txt2obj(dotted.c_str(), 1);
  if (o == nullptr) throw std::runtime_error("bad oid " + dotted);
  const unsigned char* d = OBJ_get0_data(o);
  // The bytes are copied before the free because d points into the object.
  Bytes body(d, d + OBJ_length(o));
  ASN1_OBJECT_free(o);
  return body;
}
inline Bytes oid(const std::string& dotted) { return tlv(0x06, oid_body(dotted)); }

// qcStatements pieces.
inline Bytes statement(const std::string& id) { return seq({oid(id)}); }
inline Bytes statement(const std::string& id, const Bytes& info) { return seq({oid(id), info}); }
inline Bytes qc_type(std::initializer_list<std::string> types) {
  Bytes ids;
  for (const auto& t : types) {
    auto o = oid(t);
    ids.insert(ids.end(), o.begin(), o.end());
  }
  return statement("0.4.0.1862.1.6", tlv(0x30, ids));
}
inline Bytes legislation(std::initializer_list<std::string> countries) {
  Bytes cs;
  for (const auto& c : countries) {
    auto p = printable(c);
    cs.insert(cs.end(), p.begin(), p.end());
  }
  return statement("0.4.0.1862.1.7", tlv(0x30, cs));
}

// keyUsage with the given bits set (bit 0 digitalSignature, 1 nonRepudiation, ...).
inline Bytes key_usage(std::initializer_list<int> bits) {
  std::uint8_t b = 0;
  // Bit 0 is the top bit of the byte, so {0, 1} gives 0x80 | 0x40 = 0xc0. Bits 0 to 7 fit; a
  // higher one would shift out. The leading 0x00 in the content is the BIT STRING's count of
  // unused bits.
  for (int i : bits) b |= static_cast<std::uint8_t>(0x80 >> i);
  return tlv(0x03, {0x00, b});
}

inline Bytes policies(std::initializer_list<std::string> ids) {
  Bytes infos;
  for (const auto& id : ids) {
    auto p = seq({oid(id)});
    infos.insert(infos.end(), p.begin(), p.end());
  }
  return tlv(0x30, infos);
}

// authorityInfoAccess pieces: an access description with a URI location, or
// with any GeneralName element.
inline Bytes access(const std::string& method, const Bytes& general_name) {
  return seq({oid(method), general_name});
}
// 0x86 is the primitive context tag 6, so the text follows directly with no string tag of its own.
inline Bytes uri_name(std::string_view uri) { return tlv(0x86, text(uri)); }
inline constexpr const char* OCSP = "1.3.6.1.5.5.7.48.1";
inline constexpr const char* CA_ISSUERS = "1.3.6.1.5.5.7.48.2";

}  // namespace ravlek::test::der
