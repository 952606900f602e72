/*
 * Converts bytes to hex and base64 text and back, without shared state. The encoders accept any
 * bytes, with text overloads that view their characters as bytes through as_bytes. The decoders
 * are strict: they stop at the first fault and return its kind and position, which the display
 * functions turn into words.
 */
#include "ravlek/core/base/encoding.hpp"

#include <openssl/evp.h>

namespace ravlek::core {
namespace {

constexpr char kLowerDigits[] = "0123456789abcdef";
constexpr char kUpperDigits[] = "0123456789ABCDEF";

// Both letter cases are accepted, even mixed in one text; -1 marks any other character.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The standard alphabet with "+" and "/". The padding sign gives -1 here, so the decoder has to
// deal with it before calling.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// A view without a copy, valid only as long as the text's own storage.
std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

void append_hex(std::string& out, std::uint8_t byte, HexCase letters) {
  const char* digits = letters == HexCase::Upper ? kUpperDigits : kLowerDigits;
  out.push_back(digits[byte >> 4]);
  out.push_back(digits[byte & 0x0f]);
}

std::string hex_encode(std::span<const std::uint8_t> bytes, HexCase letters) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) append_hex(out, b, letters);
  return out;
}

std::string hex_encode(std::string_view bytes, HexCase letters) { return hex_encode(as_bytes(bytes), letters); }

// Digits are collected from the lowest up and reversed at the end, so the padding zeros are
// appended. 0x1a3 with six digits goes from "3a1" to "3a1000" to "0001a3". The loop runs at least
// once so that 0 gives "0", and a longer number is not cut.
std::string hex_number(std::uint64_t value, std::size_t min_digits) {
  std::string out;
  do {
    out.push_back(kLowerDigits[value & 0x0f]);
    value >>= 4;
  } while (value != 0);
  if (out.size() < min_digits) out.append(min_digits - out.size(), '0');
  return std::string(out.rbegin(), out.rend());
}

std::string display(const HexError& e) {
  if (e.kind == HexErrorKind::OddLength) return "odd number of hex digits";
  return "invalid hex digit at offset " + std::to_string(e.offset);
}

Result<std::vector<std::uint8_t>, HexError> hex_decode(std::string_view text) {
  // The even length is what makes reading text[i + 1] in the loop valid. Empty text passes and
  // gives an empty result.
  if (text.size() % 2 != 0) return fail(HexError{HexErrorKind::OddLength, text.size()});
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_value(text[i]);
    if (hi < 0) return fail(HexError{HexErrorKind::BadDigit, i});
    const int lo = hex_value(text[i + 1]);
    if (lo < 0) return fail(HexError{HexErrorKind::BadDigit, i + 1});
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  // One spare byte for the NUL that EVP_EncodeBlock writes.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  // Empty input skips the call, since an empty span may have a null data pointer. Four bytes need
  // a buffer of 9 and produce 8 characters; the resize then removes the spare byte.
  const int n = bytes.empty() ? 0
                              : EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string base64_encode(std::string_view bytes) { return base64_encode(as_bytes(bytes)); }

std::string display(const Base64Error& e) {
  const std::string at = std::to_string(e.at);
  switch (e.kind) {
    case Base64ErrorKind::Length: return "invalid length " + at + " (not a multiple of 4)";
    case Base64ErrorKind::Padding: return "invalid padding at offset " + at;
    case Base64ErrorKind::Symbol: return "invalid symbol at offset " + at;
    case Base64ErrorKind::LastSymbol: return "invalid last symbol at offset " + at;
  }
  return "invalid base64";
}

// Our own decoder: OpenSSL's and libsodium's accept white space or non-zero
// unused bits, and neither says where a text goes wrong.
Result<std::vector<std::uint8_t>, Base64Error> base64_decode(std::string_view text) {
  // Whole groups of four are required, so text without its padding is refused here and the inner
  // loop cannot run past the end.
  if (text.size() % 4 != 0) return fail(Base64Error{Base64ErrorKind::Length, text.size()});
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    std::uint32_t v[4];
    std::size_t pad = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const char c = text[i + j];
      if (c == '=') {
        // Padding may stand only in the last two places of the last group, because a single byte
        // already needs two symbols.
        if (!last || j < 2) return fail(Base64Error{Base64ErrorKind::Padding, i + j});
        v[j] = 0;
        ++pad;
        continue;
      }
      // The offset reported is that of the "=" before the data: "AA=A" fails at 2, not at 3.
      if (pad > 0) return fail(Base64Error{Base64ErrorKind::Padding, i + j - 1});  // data after "="
      const int value = base64_value(c);
      if (value < 0) return fail(Base64Error{Base64ErrorKind::Symbol, i + j});
      v[j] = static_cast<std::uint32_t>(value);
    }
    const std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    // The bits that padding leaves unused must be zero, so that each byte sequence has exactly one
    // accepted text. "QQ==" gives 0x410000 and decodes to "A"; "QR==" gives 0x411000, whose low 16
    // bits are not zero, and fails at offset 1, its last real symbol.
    if ((pad == 1 && (n & 0xff) != 0) || (pad == 2 && (n & 0xffff) != 0))
      return fail(Base64Error{Base64ErrorKind::LastSymbol, i + 3 - pad});
    // Each group yields three bytes less one for each padding sign, highest byte first.
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(n >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(n));
  }
  return out;
}

}  // namespace ravlek::core
