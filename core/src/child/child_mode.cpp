// The certificate-list and token-flags child roles. Results go to the
// stream handed in, one error line to standard error; write failures on
// standard output are ignored (the parent judges the markers it got).
#include "ravlek/core/child/cert_json.hpp"
#include "ravlek/core/child/child_mode.hpp"

#include <cctype>
#include <string_view>

#include "ravlek/core/base/encoding.hpp"
#include "ravlek/core/base/text.hpp"
#include "ravlek/core/base/utf8.hpp"
#include "ravlek/core/pkcs11/loader.hpp"

namespace ravlek::core {
namespace {

void put(std::FILE* out, std::string_view s) { std::fwrite(s.data(), 1, s.size(), out); }

void error_line(const std::string& line) {
  const std::string l = line + "\n";
  std::fwrite(l.data(), 1, l.size(), stderr);
  std::fflush(stderr);
}

// Accepts surrounding white space, one leading '+' and then ASCII digits only, so " +12 " gives
// 12, while "", "+", "-1" and "0x1" give nothing.
std::optional<CK_SLOT_ID> parse_slot(std::string_view text) {
  std::string_view s = trim_unicode(text);
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tested before the multiplication, because unsigned arithmetic would wrap without a sign of
    // it. With v = 1844674407370955161 the digit 5 still fits and gives UINT64_MAX exactly; the
    // digit 6 lowers the bound by one and is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return static_cast<CK_SLOT_ID>(v);
}

// Hex of a token text's bytes, which must be UTF-8.
std::optional<std::string> parse_hex_text(std::string_view s) {
  auto bytes = hex_decode(s);
  if (!bytes) return std::nullopt;
  std::string out(bytes->begin(), bytes->end());
  if (!is_valid_utf8(out)) return std::nullopt;
  return out;
}

// Reads "<hex serial>:<hex label>", split at the first colon: "3132:4142" means serial "12" and
// label "AB". Either half failing to decode refuses the whole text, so a half-known token is never
// compared.
std::optional<ExpectedToken> parse_expected(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto serial = parse_hex_text(text.substr(0, colon));
  auto label = parse_hex_text(text.substr(colon + 1));
  if (!serial || !label) return std::nullopt;
  return ExpectedToken{std::move(*serial), std::move(*label)};
}

}  // namespace

int run_list_certs_child(const std::string& module_path, std::FILE* out) {
  auto module = try_load(module_path);
  if (!module) {
    error_line("try_load failed: " + display(module.error()));
    return 5;
  }
  // Flushed before the listing starts, since the calls into the module may hang or crash. The
  // parent looks for this marker to tell a module that would not load from one that loaded and
  // then failed.
  put(out, MARKER_MODULE_LOADED);
  std::fflush(out);

  int code = 0;
  auto listing = list_certificates(*module);
  if (!listing) {
    // An absent token is a normal answer: the parent gets the marker, an empty list and exit code
    // 0.
    if (listing.error().is(WorkerErrorKind::NoTokenPresent)) {
      put(out, std::string(MARKER_NO_TOKEN) + MARKER_LIST_JSON_BEGIN + "[]" + MARKER_LIST_JSON_END + "\n");
    } else {
      error_line("list_certificates failed: " + display(listing.error()));
      code = 4;
    }
  } else {
    if (listing->token_info_unreadable > 0) put(out, MARKER_TOKEN_INFO_UNREADABLE);
    // Set only when failed and unreadable slots together account for every slot with a token. With
    // 3 tokens, 2 failed and 1 unreadable sets it; 1 failed and 1 unreadable does not, because the
    // third slot was read and simply held no certificate.
    if (listing->certs.empty() && listing->slots_failed > 0 &&
        listing->slots_failed + listing->token_info_unreadable == listing->slots_with_token)
      put(out, MARKER_ALL_SLOTS_FAILED);
    // The JSON is built in full before the begin marker goes out, so a serialization failure
    // leaves no half block on the stream, only exit code 3.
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
  if (!slot) {
    error_line("invalid or missing RAVLEK_TOKEN_FLAGS_SLOT");
    return 2;
  }
  std::optional<ExpectedToken> expected;
  if (expected_text) {
    // A text that is present but malformed ends the run. Treating it as absent would read the
    // flags without checking which token is in the slot.
    expected = parse_expected(*expected_text);
    if (!expected) {
      error_line("invalid or missing RAVLEK_EXPECT_TOKEN");
      return 2;
    }
  }
  auto flags = read_token_flags(module_path, *slot, expected);
  if (!flags) {
    const WorkerError& e = flags.error();
    // Load failure and a changed token get exit codes of their own, ahead of the general 4, so the
    // caller can tell them apart without reading the error text.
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
