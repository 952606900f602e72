// The PC/SC child's report line and the body of the child role.
#include <nlohmann/json.hpp>

#include "ravlek/sk/pcsc.hpp"

namespace ravlek::sk {

const char* context_word(PcscContext c) {
  switch (c) {
    case PcscContext::Ok:
      return "ok";
    case PcscContext::NoService:
      return "no_service";
    case PcscContext::Error:
      // Goes on to the shared return below, so a value outside the enum also reads as "error".
      break;
  }
  return "error";
}

std::string display(const PcscSerializeError& e) { return e.message; }

Result<std::string, PcscSerializeError> print_pcsc_report(const PcscChildReport& report) {
  // This type keeps insertion order, so the keys come out as context, error, readers; plain json
  // would sort them.
  nlohmann::ordered_json j;
  j["context"] = context_word(report.context);
  j["error"] = report.error ? nlohmann::ordered_json(*report.error) : nlohmann::ordered_json(nullptr);
  // Set before the loop so that a report without readers still has the key, as [].
  j["readers"] = nlohmann::ordered_json::array();
  for (const ReaderInfo& r : report.readers) {
    nlohmann::ordered_json reader;
    reader["name"] = r.name;
    reader["card_present"] = r.card_present;
    j["readers"].push_back(std::move(reader));
  }
  try {
    // Strict: a text that is not UTF-8 is a serialisation failure, never a
    // report with broken bytes.
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    return fail(PcscSerializeError{e.what()});
  }
}

int run_pcsc_status_child(std::FILE* out) {
  const PcscChildReport report = list_pcsc_readers();
  auto json = print_pcsc_report(report);
  if (!json) {
    const std::string line = "pcsc serialize: " + display(json.error()) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return 0;
  }
  // The JSON writer escapes control characters, so the final line feed is the only one, whatever
  // the reader names contain.
  const std::string line = std::string(PCSC_BEGIN_MARKER) + *json + PCSC_END_MARKER + "\n";
  std::fwrite(line.data(), 1, line.size(), out);
  // Output to a pipe is normally held in the stdio buffer; the flush hands the line over before
  // returning.
  std::fflush(out);
  return 0;
}

}  // namespace ravlek::sk
