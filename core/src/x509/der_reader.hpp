#pragma once
// A small strict DER reader for the structures OpenSSL has no type for
// (qcStatements), or decodes more leniently than we must (authorityInfoAccess,
// the RSAPublicKey inside a key we only measure). Definite lengths only,
// minimal length and tag encodings, nothing read past the input.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ravlek::core::x509::der {

using Bytes = std::span<const std::uint8_t>;

enum class TagClass : std::uint8_t { Universal = 0, Application = 1, ContextSpecific = 2, Private = 3 };

// Universal tag numbers we look at.
inline constexpr std::uint32_t TAG_INTEGER = 2;
inline constexpr std::uint32_t TAG_BIT_STRING = 3;
inline constexpr std::uint32_t TAG_OID = 6;
inline constexpr std::uint32_t TAG_PRINTABLE_STRING = 19;
inline constexpr std::uint32_t TAG_SEQUENCE = 16;
inline constexpr std::uint32_t TAG_SET = 17;

// One tag-length-value element, pointing into the reader's input.
struct Tlv {
  TagClass tag_class = TagClass::Universal;
  bool constructed = false;
  std::uint32_t tag = 0;
  Bytes content;  // the value bytes
  Bytes whole;    // tag, length and value: the element's complete encoding

  bool is(TagClass c, bool cons, std::uint32_t t) const {
    return tag_class == c && constructed == cons && tag == t;
  }
  bool is_sequence() const { return is(TagClass::Universal, true, TAG_SEQUENCE); }
  bool is_set() const { return is(TagClass::Universal, true, TAG_SET); }
  bool is_oid() const { return is(TagClass::Universal, false, TAG_OID); }
};

// Reads elements one after the other from a byte range.
class Reader {
 public:
  explicit Reader(Bytes input) : rest_(input) {}

  bool at_end() const { return rest_.empty(); }
  // The next element, or nothing when the bytes do not start with a
  // well-formed element (the reader is then left where it was).
  std::optional<Tlv> next();

 private:
  Bytes rest_;
};

// Reads exactly one element that spans the whole input.
std::optional<Tlv> read_single(Bytes input);

// True when the bytes are a well-formed OBJECT IDENTIFIER body: not empty,
// the last byte ends an arc, no arc starts with the padding byte 0x80.
bool valid_oid_body(Bytes body);

// Dotted-decimal text of an OBJECT IDENTIFIER body ("0.4.0.1862.1.1"),
// or nothing for a malformed body.
std::optional<std::string> oid_body_text(Bytes body);

// The bytes as a text view (for the UTF-8 checks).
inline std::string_view as_text(Bytes b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// True for the characters PrintableString allows: A-Z a-z 0-9, space and
// ' ( ) + , - . / : = ?
bool is_printable_string(Bytes content);

}  // namespace ravlek::core::x509::der
