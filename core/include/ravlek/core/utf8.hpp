#pragma once
// UTF-8 helpers for texts that come from outside (token fields, environment
// variables, file names): validity, lossy decoding, Unicode white space.
#include <string>
#include <string_view>

namespace ravlek::core {

bool is_valid_utf8(std::string_view bytes);
// Decodes, replacing each maximal invalid subsequence with U+FFFD.
std::u32string decode_utf8_lossy(std::string_view bytes);
std::string encode_utf8(std::u32string_view text);
// The Unicode White_Space property.
bool is_unicode_white_space(char32_t c);

}  // namespace ravlek::core
