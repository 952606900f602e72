#pragma once
// Trimming texts at both ends.
#include <string_view>

namespace ravlek::core {

// The six ASCII white-space characters of C's isspace.
inline constexpr std::string_view kAsciiWhiteSpace = " \t\n\v\f\r";

// Drops every character of `chars` from both ends.
std::string_view trim(std::string_view text, std::string_view chars = kAsciiWhiteSpace);

// Drops code points with the Unicode White_Space property from both ends of
// a UTF-8 text; bytes that are not valid UTF-8 are never white space.
std::string_view trim_unicode(std::string_view text);

}  // namespace ravlek::core
