/*
 * Masks digit runs with one asterisk per digit, so the text keeps its length. A run is masked when
 * it is longer than nine digits or stands directly after an identity prefix, whose ASCII letters
 * match in either case.
 */
#include "ravlek/core/base/redact.hpp"

#include <array>

namespace ravlek::core {

namespace {

constexpr std::array<std::string_view, 3> kIdentityPrefixes = {"PNOTR-", "TINTR-", "IDCTR-"};
constexpr std::size_t kLongestUnmaskedRun = 9;

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool ends_with_prefix(const std::string& out, std::string_view prefix) {
  if (out.size() < prefix.size()) return false;
  std::string_view tail(out.data() + out.size() - prefix.size(), prefix.size());
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (fold(tail[i]) != fold(prefix[i])) return false;
  return true;
}

}  // namespace

// Works on bytes: an ASCII digit byte never occurs inside a multi-byte UTF-8
// sequence, so other scripts' digits and every other character pass through.
std::string redact(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_ascii_digit(text[i])) {
      out.push_back(text[i++]);
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && is_ascii_digit(text[end])) ++end;
    const std::size_t n = end - i;
    bool after_prefix = false;
    // The prefixes hold no digits, so they reach out unchanged and can be looked for at its end.
    // "pnotr-123" becomes "pnotr-***", while "no 123" stays as it is.
    for (auto p : kIdentityPrefixes)
      if (ends_with_prefix(out, p)) after_prefix = true;
    if (after_prefix || n > kLongestUnmaskedRun)
      out.append(n, '*');
    else
      out.append(text.substr(i, n));
    // The whole run is consumed at once, so its tail is never judged as a shorter run.
    i = end;
  }
  return out;
}

}  // namespace ravlek::core
