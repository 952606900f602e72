// The certificate-list and token-flags child roles. Results go to the
// stream handed in, one error line to standard error; write failures on
// standard output are ignored (the parent judges the markers it got).
#include "ravlek/core/child_mode.hpp"

#include <cctype>
#include <string_view>

#include "ravlek/core/pkcs11_loader.hpp"
#include "ravlek/core/utf8.hpp"

namespace ravlek::core {
namespace {

void put(std::FILE* out, std::string_view s) { std::fwrite(s.data(), 1, s.size(), out); }

void error_line(const std::string& line) {
  const std::string l = line + "\n";
  std::fwrite(l.data(), 1, l.size(), stderr);
  std::fflush(stderr);
}

// The result is a view into s, not into the decoded copy, so s must outlive it. With a no-break
// space before "7", one code point is dropped but start becomes 2, as U+00A0 takes two bytes in
// UTF-8.
std::string_view trim_white(std::string_view s) {
  // White space in the Unicode sense at both ends; the rest must be ASCII
  // digits anyway, so decoding once is enough.
  std::u32string d = decode_utf8_lossy(s);
  std::size_t a = 0, b = d.size();
  while (a < b && is_unicode_white_space(d[a])) ++a;
  while (b > a && is_unicode_white_space(d[b - 1])) --b;
  // Map the code point bounds back to byte offsets.
  std::size_t start = encode_utf8(std::u32string_view(d).substr(0, a)).size();
  std::size_t len = encode_utf8(std::u32string_view(d).substr(a, b - a)).size();
  return s.substr(start, len);
}

// Accepts decimal digits with at most one leading '+'. An empty text, a minus sign or inner white
// space gives no slot.
std::optional<CK_SLOT_ID> parse_slot(std::string_view text) {
  std::string_view s = trim_white(text);
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, as the product would wrap. With v at 1844674407370955161, a next
    // digit of 5 gives exactly UINT64_MAX and passes, while 6 lowers the limit by one and is
    // refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return static_cast<CK_SLOT_ID>(v);
}

// Two hex digits of either case make one byte, so "4142" becomes "AB". An empty text is valid and
// gives an empty string, but an odd length, a foreign character or bytes that are not UTF-8 give
// nothing.
std::optional<std::string> parse_hex(std::string_view s) {
  if (s.size() % 2) return std::nullopt;
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < s.size(); i += 2) {
    const int hi = nib(s[i]), lo = nib(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  if (!is_valid_utf8(out)) return std::nullopt;
  return out;
}

// The serial comes before the colon and the label after it: "3031:4142" means serial "01" and
// label "AB". A second colon falls into the label part, where parse_hex rejects it.
std::optional<ExpectedToken> parse_expected(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto serial = parse_hex(text.substr(0, colon));
  auto label = parse_hex(text.substr(colon + 1));
  if (!serial || !label) return std::nullopt;
  return ExpectedToken{std::move(*serial), std::move(*label)};
}

}  // namespace

// Returns 5 when the module does not load, 4 when listing fails, 3 when the list cannot be
// serialised and 0 otherwise.
int run_list_certs_child(const std::string& module_path, std::FILE* out) {
  auto module = try_load(module_path);
  if (!module) {
    error_line("try_load failed: " + display(module.error()));
    return 5;
  }
  put(out, MARKER_MODULE_LOADED);
  // Flushed at once so that the marker is already out if a later call into the module crashes or
  // hangs this process.
  std::fflush(out);

  int code = 0;
  auto listing = list_certificates(*module);
  if (!listing) {
    if (listing.error().is(WorkerErrorKind::NoTokenPresent)) {
      // No token is an ordinary result here: the parent gets an empty list and exit code 0.
      put(out, std::string(MARKER_NO_TOKEN) + MARKER_LIST_JSON_BEGIN + "[]" + MARKER_LIST_JSON_END + "\n");
    } else {
      error_line("list_certificates failed: " + display(listing.error()));
      code = 4;
    }
  } else {
    if (listing->token_info_unreadable > 0) put(out, MARKER_TOKEN_INFO_UNREADABLE);
    // Slots with unreadable token info count towards the total, so 2 failed and 1 unreadable out
    // of 3 sets the marker. When all 3 are merely unreadable, slots_failed is 0 and only the
    // marker above is written.
    if (listing->certs.empty() && listing->slots_failed > 0 &&
        listing->slots_failed + listing->token_info_unreadable == listing->slots_with_token)
      put(out, MARKER_ALL_SLOTS_FAILED);
    auto json = write_cert_list_json(listing->certs);
    if (!json) {
      error_line("serialize failed: " + display(json.error()));
      code = 3;
    } else {
      put(out, std::string(MARKER_LIST_JSON_BEGIN) + *json + MARKER_LIST_JSON_END + "\n");
    }
  }
  std::fflush(out);
  return code;
}

int run_token_flags_child(const std::string& module_path, const std::optional<std::string>& slot_text,
                          const std::optional<std::string>& expected_text, std::FILE* out) {
  std::optional<CK_SLOT_ID> slot;
  if (slot_text) slot = parse_slot(*slot_text);
  // An absent slot and one that does not parse end the same way, before the module is touched.
  if (!slot) {
    error_line("invalid or missing RAVLEK_TOKEN_FLAGS_SLOT");
    return 2;
  }
  std::optional<ExpectedToken> expected;
  // Without an expected token read_token_flags gets none to compare with. A malformed one is an
  // error instead of being ignored, since ignoring it would silently drop the comparison.
  if (expected_text) {
    expected = parse_expected(*expected_text);
    if (!expected) {
      error_line("invalid or missing RAVLEK_EXPECT_TOKEN");
      return 2;
    }
  }
  auto flags = read_token_flags(module_path, *slot, expected);
  if (!flags) {
    const WorkerError& e = flags.error();
    // Load failure and a changed token get exit codes of their own so that the parent can tell
    // them apart. Everything else is 4, and nothing is written to out on these paths.
    if (e.is(WorkerErrorKind::ModuleLoadFailed)) {
      error_line("read_token_flags load failed: " + display(e));
      return 5;
    }
    if (e.is(WorkerErrorKind::TokenChanged)) {
      error_line("token changed");
      return EXIT_TOKEN_CHANGED;
    }
    error_line("read_token_flags failed: " + display(e));
    return 4;
  }
  put(out, std::string(MARKER_FLAGS_BEGIN) + "{\"flags\":" + std::to_string(*flags) + "}" + MARKER_FLAGS_END + "\n");
  std::fflush(out);
  return 0;
}

}  // namespace ravlek::core
