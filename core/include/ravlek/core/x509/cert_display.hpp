#pragma once
// The texts that name a certificate and its card in log lines, the PIN
// dialog and the certificate picker. Every personal number in them is masked.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ravlek/core/pkcs11/certs.hpp"

namespace ravlek::core {

// "{common name} · {organization}" from the subject (the first UTF8String or
// PrintableString value of each), cleaned by redact_parts; the empty text
// when neither is there or the certificate does not decode.
std::string cert_holder_display_name(std::span<const std::uint8_t> der);

// For each present part, in order: redact, drop invisible format characters,
// turn control characters into blanks, collapse Unicode white space, cut to
// 120 characters plus "…", redact again; parts that end up empty are
// skipped. Bytes that are not UTF-8 become U+FFFD.
std::vector<std::string> redact_parts(std::span<const std::optional<std::string>> parts);

// "Kart: {label} · Seri no sonu: {last four of serial} · Okuyucu: {reader}",
// each part only when its text is not empty; label and reader redacted.
std::string format_cert_line(const TokenIdentity& token);

// The last four characters (Unicode scalar values); the whole text when it
// has four or fewer.
std::string last_four_chars(std::string_view text);

}  // namespace ravlek::core
