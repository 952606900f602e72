/*
 * Converts between UTF-8 and code points and classifies white space. Strict validation and lossy
 * decoding share one sequence reader, so they agree on what is well formed and differ only in
 * their response: the first stops at a bad byte, the second substitutes and goes on. Encoding is
 * the reverse path, one code point at a time.
 */
#include "utf8.hpp"

namespace ravlek::core::x509 {

namespace {

// Length of the well-formed sequence at s[i], or 0 when there is none.
std::size_t sequence_at(std::span<const std::uint8_t> s, std::size_t i, char32_t& cp) {
  const std::uint8_t b0 = s[i];
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t n;
  char32_t min;
  // 0xC0 and 0xC1 could only begin overlong forms, and lead bytes above 0xF4 would exceed
  // U+10FFFF. Continuation bytes fall through to the refusal as well.
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    n = 2; min = 0x80; cp = b0 & 0x1f;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    n = 3; min = 0x800; cp = b0 & 0x0f;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    n = 4; min = 0x10000; cp = b0 & 0x07;
  } else {
    return 0;
  }
  // Refuses a sequence cut off by the end of input before the loop reads its remaining bytes.
  if (s.size() - i < n) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const std::uint8_t b = s[i + k];
    if ((b & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3f);
  }
  // The lead byte alone does not exclude everything: E0 80 80 is below min, ED A0 80 is the
  // surrogate U+D800, and F4 90 80 80 is 0x110000.
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return n;
}

}  // namespace

bool is_valid_utf8(std::span<const std::uint8_t> bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    char32_t cp;
    const std::size_t n = sequence_at(bytes, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::u32string decode_utf8_lossy(std::string_view s) {
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  std::u32string out;
  // Enough for any input, since each step consumes at least one byte and adds one code point.
  out.reserve(s.size());
  for (std::size_t i = 0; i < bytes.size();) {
    char32_t cp;
    const std::size_t n = sequence_at(bytes, i, cp);
    if (n == 0) {
      out.push_back(U'\uFFFD');
      // Steps a single byte so that a valid character after a broken sequence survives: E2 82 41
      // becomes two U+FFFD and then "A".
      ++i;
    } else {
      out.push_back(cp);
      i += n;
    }
  }
  return out;
}

// U+20AC becomes E2 82 AC. The value is not checked, so callers must pass a code point up to
// U+10FFFF that is no surrogate.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  }
}

std::string encode_utf8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) append_utf8(out, c);
  return out;
}

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
         c == 0x205f || c == 0x3000;
}

}  // namespace ravlek::core::x509
