/*
 * Checks, decodes and encodes UTF-8. Everything that reads goes through decode_one, which refuses
 * overlong forms, surrogates and values above U+10FFFF. Strict readers stop at a length of 0,
 * while the lossy decoder uses the reported bad length to carry on behind the damage.
 */
#include "ravlek/core/base/utf8.hpp"

namespace ravlek::core {
namespace {

// Decodes one scalar at i; returns its length, or 0 with bad_len set to the
// length of the maximal invalid subpart (at least 1).
std::size_t decode_one(std::string_view s, std::size_t i, char32_t& out, std::size_t& bad_len) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  bad_len = 1;
  if (c < 0x80) { out = c; return 1; }
  std::size_t need;
  char32_t cp;
  // Only the second byte can have a narrower range. The raised lower bounds after E0 and F0 shut
  // out overlong forms, the lowered upper bounds after ED and F4 shut out surrogates and values
  // above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) { need = 1; cp = c & 0x1F; }
  else if (c >= 0xE0 && c <= 0xEF) {
    need = 2; cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3; cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) { bad_len = k; return 0; }
    const unsigned char t = b(i + k);
    const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    // The offending byte is not counted, as it may start a character itself: E2 82 41 gives a bad
    // length of 2, and 41 is then read as "A".
    if (t < l || t > h) { bad_len = k; return 0; }
    // Each continuation byte adds six bits: E2 82 AC goes from 2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (t & 0x3F);
  }
  out = cp;
  return need + 1;
}

}  // namespace

// Returns 0 both past the end and for invalid bytes, and leaves out untouched in either case.
std::size_t utf8_decode_at(std::string_view s, std::size_t i, char32_t& out) {
  if (i >= s.size()) return 0;
  std::size_t bad;
  return decode_one(s, i, out, bad);
}

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t c;
    std::size_t bad;
    const std::size_t n = decode_one(s, i, c, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::u32string decode_utf8_lossy(std::string_view s) {
  std::u32string out;
  // A character takes at least one byte, so the byte count is enough room.
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t c;
    std::size_t bad;
    const std::size_t n = decode_one(s, i, c, bad);
    if (n == 0) {
      out.push_back(U'\uFFFD');
      i += bad;
    } else {
      out.push_back(c);
      i += n;
    }
  }
  return out;
}

// The input must consist of Unicode scalar values; surrogates and larger numbers are not checked
// for.
std::string encode_utf8(std::u32string_view text) {
  std::string out;
  for (char32_t c : text) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace ravlek::core
