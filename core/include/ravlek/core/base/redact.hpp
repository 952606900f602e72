#pragma once
// Masking of personal identity numbers before a text is logged, shown or sent
// to a web page: a run of ten or more ASCII digits, and any digit run right
// after "PNOTR-", "TINTR-" or "IDCTR-" (any ASCII case), become "*" one for
// one. The result always has the input's byte length.
#include <string>
#include <string_view>

namespace ravlek::core {

std::string redact(std::string_view text);

}  // namespace ravlek::core
