#include "der_reader.hpp"

#include <openssl/asn1.h>
#include <openssl/objects.h>

#include <memory>

#include "ravlek/core/x509/x509_decode.hpp"

namespace ravlek::core::x509::der {

std::optional<Tlv> Reader::next() {
  const Bytes in = rest_;
  std::size_t pos = 0;
  if (in.empty()) return std::nullopt;

  const std::uint8_t first = in[pos++];
  Tlv t;
  t.tag_class = static_cast<TagClass>(first >> 6);
  t.constructed = (first & 0x20) != 0;
  std::uint32_t tag = first & 0x1f;
  if (tag == 0x1f) {
    // High tag number form: base-128 arcs, minimal (no leading 0x80), used
    // only for numbers of 31 and more, and small enough for 32 bits.
    tag = 0;
    bool first_byte = true;
    for (;;) {
      if (pos >= in.size()) return std::nullopt;
      const std::uint8_t b = in[pos++];
      if (first_byte && b == 0x80) return std::nullopt;
      first_byte = false;
      if (tag > (0xffffffffu >> 7)) return std::nullopt;
      tag = (tag << 7) | (b & 0x7f);
      if ((b & 0x80) == 0) break;
    }
    if (tag < 0x1f) return std::nullopt;
  }
  t.tag = tag;

  if (pos >= in.size()) return std::nullopt;
  const std::uint8_t len0 = in[pos++];
  std::size_t len = 0;
  if (len0 < 0x80) {
    len = len0;
  } else {
    const std::size_t n = len0 & 0x7f;
    // 0x80 is the indefinite form (BER only); more than four length bytes
    // cannot describe anything a certificate holds.
    if (n == 0 || n > 4) return std::nullopt;
    if (in.size() - pos < n) return std::nullopt;
    if (in[pos] == 0) return std::nullopt;  // not minimal
    for (std::size_t i = 0; i < n; ++i) len = (len << 8) | in[pos++];
    if (len < 0x80) return std::nullopt;  // short form was required
  }
  if (in.size() - pos < len) return std::nullopt;

  t.content = in.subspan(pos, len);
  t.whole = in.subspan(0, pos + len);
  rest_ = in.subspan(pos + len);
  return t;
}

std::optional<Tlv> read_single(Bytes input) {
  Reader r(input);
  auto t = r.next();
  if (!t || !r.at_end()) return std::nullopt;
  return t;
}

bool valid_oid_body(Bytes body) {
  if (body.empty() || (body.back() & 0x80) != 0) return false;
  bool arc_start = true;
  for (std::uint8_t b : body) {
    if (arc_start && b == 0x80) return false;
    arc_start = (b & 0x80) == 0;
  }
  return true;
}

std::optional<std::string> oid_body_text(Bytes body) {
  if (!valid_oid_body(body) || body.size() > 0x7fffffff) return std::nullopt;
  // OpenSSL renders the arcs (any size) exactly as we compare them.
  Asn1ObjectPtr obj(ASN1_OBJECT_create(NID_undef, const_cast<unsigned char*>(body.data()),
                                       static_cast<int>(body.size()), nullptr, nullptr));
  if (!obj) return std::nullopt;
  std::string text = oid_text(obj.get());
  if (text.empty()) return std::nullopt;
  return text;
}

bool is_printable_string(Bytes content) {
  for (std::uint8_t c : content) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == ' ' || c == '\'' || c == '(' || c == ')' || c == '+' || c == ',' ||
                    c == '-' || c == '.' || c == '/' || c == ':' || c == '=' || c == '?';
    if (!ok) return false;
  }
  return true;
}

}  // namespace ravlek::core::x509::der
