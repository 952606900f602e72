/*
 * Trims text from both ends, by a set of bytes or by Unicode white space. The results are views
 * into the caller's text and must not outlive it.
 */
#include "ravlek/core/base/text.hpp"

#include "ravlek/core/base/utf8.hpp"

namespace ravlek::core {

std::string_view trim(std::string_view text, std::string_view chars) {
  const std::size_t first = text.find_first_not_of(chars);
  if (first == std::string_view::npos) return text.substr(text.size());
  return text.substr(first, text.find_last_not_of(chars) - first + 1);
}

std::string_view trim_unicode(std::string_view text) {
  for (;;) {
    char32_t c = 0;
    const std::size_t n = utf8_decode_at(text, 0, c);
    // A length of 0 means the end of the text or invalid UTF-8; both stop the trimming.
    if (n == 0 || !is_unicode_white_space(c)) break;
    text.remove_prefix(n);
  }
  for (;;) {
    // The last code point starts at most three continuation bytes back.
    std::size_t start = text.size();
    while (start > 0 && text.size() - start < 4) {
      --start;
      if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) break;
    }
    char32_t c = 0;
    const std::size_t n = start < text.size() ? utf8_decode_at(text, start, c) : 0;
    // The decoded character must reach exactly to the end; otherwise the tail is malformed and is
    // kept.
    if (n == 0 || start + n != text.size() || !is_unicode_white_space(c)) break;
    text.remove_suffix(n);
  }
  return text;
}

}  // namespace ravlek::core
