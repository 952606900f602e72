#pragma once
// The one JSON writer of the program's compact texts (the endpoint's
// replies, the certificate-list child's output, the PIN window's card list,
// texts quoted into log lines). Members come out in insertion order; '"',
// '\' and the characters below U+0020 are escaped (\b \f \n \r \t, else
// \u00xx in lower case), everything else, '/' and non-ASCII included, is
// written as it is. The output is always valid UTF-8: a byte sequence that
// is not UTF-8 is written as U+FFFD.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ravlek::core {

std::string write_json(const nlohmann::ordered_json& value);

// One text as a JSON string literal, quotes included.
std::string write_json_string(std::string_view text);

}  // namespace ravlek::core
