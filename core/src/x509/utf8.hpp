#pragma once
// UTF-8 helpers for certificate texts. The display rules name exact Unicode
// characters and the Unicode White_Space set, so they are tables here rather
// than the locale's classification.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace ravlek::core::x509 {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::span<const std::uint8_t> bytes);
inline bool is_valid_utf8(std::string_view s) {
  return is_valid_utf8(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

// Decodes UTF-8; every byte that does not start a well-formed sequence
// becomes U+FFFD, so the result (and what is written from it) is valid text.
std::u32string decode_utf8_lossy(std::string_view s);

void append_utf8(std::string& out, char32_t c);
std::string encode_utf8(std::u32string_view s);

// The Unicode White_Space property (what splitting "on white space" means).
bool is_unicode_white_space(char32_t c);

}  // namespace ravlek::core::x509
