#pragma once
// The PC/SC status child's own side: it asks the smart-card service for its
// readers and prints one report line that the desktop process reads back.
// Only this child ever talks to pcsc-lite, so a hanging or crashing
// smart-card stack costs one child process.
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "ravlek/result.hpp"

namespace ravlek::sk {

inline constexpr const char* PCSC_BEGIN_MARKER = "<<RAVLEK_PCSC_BEGIN>>";
inline constexpr const char* PCSC_END_MARKER = "<<RAVLEK_PCSC_END>>";

// The JSON words are "ok", "no_service" and "error" (context_word).
enum class PcscContext : std::uint8_t { Ok = 0, NoService = 1, Error = 2 };
const char* context_word(PcscContext c);

struct ReaderInfo {
  std::string name;  // UTF-8; invalid bytes of the service's name became U+FFFD
  bool card_present = false;
};

struct PcscChildReport {
  std::vector<ReaderInfo> readers;
  std::optional<std::string> error;
  PcscContext context = PcscContext::Error;
};

struct PcscSerializeError {
  std::string message;
};
std::string display(const PcscSerializeError& e);

// Queries the service (user scope, every reader group, one state query with
// a zero time-out). Never fails: every failure is in the report.
PcscChildReport list_pcsc_readers();

// The report as compact JSON: {"context":..,"error":..,"readers":[{"name":..,"card_present":..}]}.
Result<std::string, PcscSerializeError> print_pcsc_report(const PcscChildReport& report);

// A PC/SC return code as the report keeps it: codes of the smart-card ranges
// 0x80100001-0x80100031 and 0x80100065-0x80100072 stay, any other becomes
// 0x80100014 (SCARD_F_UNKNOWN_ERROR).
std::uint32_t map_pcsc_code(std::uint32_t code);
// The English description of a (mapped) code, without a final period.
std::string pcsc_code_description(std::uint32_t code);
// The report for a failed SCardEstablishContext.
PcscChildReport report_for_context_failure(std::uint32_t code);

// The body of the child role (RAVLEK_PCSC_STATUS=1), after the entry's
// preamble: queries, writes the report line (begin marker, JSON, end marker,
// line feed) to `out`, or "pcsc serialize: {}" to standard error, and
// returns the exit code, 0 in both cases.
int run_pcsc_status_child(std::FILE* out = stdout);

}  // namespace ravlek::sk
