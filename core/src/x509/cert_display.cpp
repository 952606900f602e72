/*
 * Builds the short texts that show a certificate holder and a token to the user. The holder name
 * comes from the subject's common name and organization, which pass through redact_parts and
 * clean_part before join puts the separator between them. The token line is put together from
 * labelled fields, with the serial cut to its end by last_four_chars.
 */
#include "ravlek/core/x509/cert_display.hpp"

#include <openssl/x509.h>

#include <algorithm>
#include <array>

#include "name_attributes.hpp"
#include "ravlek/core/x509/cert_names.hpp"
#include "ravlek/core/base/redact.hpp"
#include "ravlek/core/x509/x509_decode.hpp"
#include "ravlek/core/base/utf8.hpp"

namespace ravlek::core {

namespace {

constexpr std::string_view COMMON_NAME = "2.5.4.3";
constexpr std::string_view SEPARATOR = " \u00b7 ";
// Counted in code points, not bytes, so the cut cannot split a UTF-8 sequence.
constexpr std::size_t MAX_PART_CHARS = 120;

// Both ends belong to the range; a single character has first equal to last.
struct Range {
  char32_t first;
  char32_t last;
};

// Invisible format characters that are dropped from a displayed name: they
// could hide or reorder what the user reads (bidi controls, zero widths).
constexpr std::array<Range, 21> REMOVED = {{
    {0x0000, 0x0000}, {0x007f, 0x007f}, {0x00ad, 0x00ad}, {0x0600, 0x0605},
    {0x061c, 0x061c}, {0x06dd, 0x06dd}, {0x070f, 0x070f}, {0x0890, 0x0891},
    {0x08e2, 0x08e2}, {0x180e, 0x180e}, {0x200b, 0x200f}, {0x202a, 0x202e},
    {0x2060, 0x206f}, {0xfeff, 0xfeff}, {0xfff9, 0xfffb}, {0x110bd, 0x110bd},
    {0x110cd, 0x110cd}, {0x13430, 0x1343f}, {0x1bca0, 0x1bca3}, {0x1d173, 0x1d17a},
    {0xe0000, 0xe007f},
}};

bool is_removed(char32_t c) {
  return std::any_of(REMOVED.begin(), REMOVED.end(), [c](const Range& r) { return c >= r.first && c <= r.last; });
}

// These separate words, so they turn into a blank instead of vanishing: "A", newline, "B" reads "A
// B" and not "AB".
bool becomes_blank(char32_t c) {
  return (c >= 0x01 && c <= 0x1f) || (c >= 0x80 && c <= 0x9f) || c == 0x2028 || c == 0x2029;
}

std::string clean_part(std::string_view part) {
  const std::u32string chars = decode_utf8_lossy(redact(part));
  std::u32string kept;
  kept.reserve(chars.size());
  for (char32_t c : chars) {
    if (is_removed(c)) continue;
    kept.push_back(becomes_blank(c) ? U' ' : c);
  }
  // Split on white space and join the pieces with one blank.
  std::u32string joined;
  joined.reserve(kept.size());
  bool pending_blank = false;
  for (char32_t c : kept) {
    if (is_unicode_white_space(c)) {
      // A blank waits until another visible character follows, and only if something was written
      // before. Leading and trailing white space therefore disappear, and a run inside becomes one
      // blank.
      pending_blank = !joined.empty();
      continue;
    }
    if (pending_blank) joined.push_back(U' ');
    pending_blank = false;
    joined.push_back(c);
  }
  // A text of 130 characters becomes 120 plus the ellipsis, 121 in all.
  if (joined.size() > MAX_PART_CHARS) {
    joined.resize(MAX_PART_CHARS);
    joined.push_back(U'\u2026');
  }
  // Redacted a second time because dropping and joining characters can form text that the first
  // pass did not see.
  return redact(encode_utf8(joined));
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += SEPARATOR;
    out += p;
  }
  return out;
}

}  // namespace

// Absent parts and parts that are empty after cleaning are left out, so join writes no stray
// separator. Positions in the result need not match the input.
std::vector<std::string> redact_parts(std::span<const std::optional<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& part : parts) {
    if (!part) continue;
    std::string cleaned = clean_part(*part);
    if (!cleaned.empty()) out.push_back(std::move(cleaned));
  }
  return out;
}

// Returns an empty string both for bytes that do not decode and for a subject with neither name
// readable.
std::string cert_holder_display_name(std::span<const std::uint8_t> der) {
  auto cert = decode_certificate(der);
  if (!cert) return {};
  const X509_NAME* subject = X509_get_subject_name(cert->get());
  std::optional<std::string> common_name;
  std::optional<std::string> organization;
  const int count = X509_NAME_entry_count(subject);
  for (int i = 0; i < count; ++i) {
    const X509_NAME_ENTRY* attribute = X509_NAME_get_entry(subject, i);
    // The first readable value wins: a common name in an unsupported string type leaves this
    // empty, and a later one is tried.
    if (!common_name && x509::attribute_type_is(attribute, COMMON_NAME)) {
      common_name = x509::utf8_or_printable_value(attribute);
    }
    if (!organization) organization = organization_value(attribute);
  }
  // The common name comes first whatever the order in the subject.
  const std::array<std::optional<std::string>, 2> parts = {common_name, organization};
  return join(redact_parts(parts));
}

std::string format_cert_line(const TokenIdentity& token) {
  std::vector<std::string> parts;
  if (!token.label.empty()) parts.push_back("Kart: " + redact(token.label));
  // Serial "12345678" shows as "5678"; one of four characters or fewer is shown whole.
  const std::string serial_end = last_four_chars(token.serial);
  if (!serial_end.empty()) parts.push_back("Seri no sonu: " + serial_end);
  if (!token.reader.empty()) parts.push_back("Okuyucu: " + redact(token.reader));
  return join(parts);
}

std::string last_four_chars(std::string_view text) {
  // Walk back over four character starts (bytes that are no UTF-8
  // continuation byte).
  std::size_t start = text.size();
  int chars = 0;
  while (start > 0 && chars < 4) {
    --start;
    if ((static_cast<unsigned char>(text[start]) & 0xc0) != 0x80) ++chars;
  }
  return std::string(text.substr(start));
}

}  // namespace ravlek::core
