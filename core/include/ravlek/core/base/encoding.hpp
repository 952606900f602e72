#pragma once
// Byte strings as text: hexadecimal and standard base64, both ways.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ravlek/result.hpp"

namespace ravlek::core {

enum class HexCase { Lower, Upper };

// Two digits per byte, most significant first.
std::string hex_encode(std::span<const std::uint8_t> bytes, HexCase letters = HexCase::Lower);
std::string hex_encode(std::string_view bytes, HexCase letters = HexCase::Lower);
// Appends the two digits of one byte.
void append_hex(std::string& out, std::uint8_t byte, HexCase letters = HexCase::Lower);

// A number in lowercase hex, without "0x", padded with zeros to at least
// min_digits: hex_number(5, 8) is "00000005", hex_number(0x1a) is "1a".
std::string hex_number(std::uint64_t value, std::size_t min_digits = 1);

enum class HexErrorKind { OddLength, BadDigit };
struct HexError {
  HexErrorKind kind = HexErrorKind::BadDigit;
  std::size_t offset = 0;  // BadDigit: the first character that is no digit
};
std::string display(const HexError& e);

// Digits of either case, two per byte, and nothing else: no blanks, no "0x".
Result<std::vector<std::uint8_t>, HexError> hex_decode(std::string_view text);

// RFC 4648 standard alphabet with "=" padding.
std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);

enum class Base64ErrorKind { Length, Padding, Symbol, LastSymbol };
struct Base64Error {
  Base64ErrorKind kind = Base64ErrorKind::Symbol;
  std::size_t at = 0;  // Length: the text's length; else the offset of the offending character
};
// "invalid length 5 (not a multiple of 4)", "invalid padding at offset 2",
// "invalid symbol at offset 0", "invalid last symbol at offset 2".
std::string display(const Base64Error& e);

// Canonical standard base64 only: the length a multiple of four, padding
// only at the end, no white space, and the bits under the padding zero (so
// no two texts decode to the same bytes).
Result<std::vector<std::uint8_t>, Base64Error> base64_decode(std::string_view text);

}  // namespace ravlek::core
