#pragma once
// UTF-8 helpers for texts that come from outside (token fields, environment
// variables, file names): validity, lossy decoding, Unicode white space.
#include <string>
#include <string_view>

namespace ravlek::core {

bool is_valid_utf8(std::string_view bytes);
// The length of the valid UTF-8 sequence that starts at bytes[i], with its
// code point in `out`; 0 when none starts there (overlong forms, surrogates,
// values past U+10FFFF and cut sequences included).
std::size_t utf8_decode_at(std::string_view bytes, std::size_t i, char32_t& out);
// Decodes, replacing each maximal invalid subsequence with U+FFFD.
std::u32string decode_utf8_lossy(std::string_view bytes);
std::string encode_utf8(std::u32string_view text);
// The Unicode White_Space property.
bool is_unicode_white_space(char32_t c);

}  // namespace ravlek::core
