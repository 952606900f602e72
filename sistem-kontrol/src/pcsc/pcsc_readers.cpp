// list_pcsc_readers: one PC/SC context, the reader list of every group and one
// state query with a zero time-out.
#include "ravlek/core/base/utf8.hpp"
#include "ravlek/platform/pcsc.hpp"
#include "ravlek/sk/pcsc.hpp"

namespace ravlek::sk {

namespace {

// pcsc-lite's LONG is 64 bits wide here; the codes are the 32-bit values.
std::uint32_t code_of(LONG rv) { return static_cast<std::uint32_t>(rv); }

constexpr std::uint32_t NO_READERS = 0x8010002Eu;  // SCARD_E_NO_READERS_AVAILABLE

PcscChildReport listing_failure(std::uint32_t code) {
  PcscChildReport r;
  r.context = PcscContext::Error;
  r.error = pcsc_code_description(code);
  return r;
}

}  // namespace

PcscChildReport list_pcsc_readers() {
  SCARDCONTEXT ctx = 0;
  const std::uint32_t established = code_of(platform::pcsc::establish_context(SCARD_SCOPE_USER, &ctx));
  if (established != 0) return report_for_context_failure(established);

  PcscChildReport report;
  report.context = PcscContext::Ok;
  std::vector<std::string> names;
  bool failed = false;

  DWORD len = 0;
  std::uint32_t rv = code_of(platform::pcsc::list_readers(ctx, nullptr, nullptr, &len));
  if (rv != 0 && rv != NO_READERS) {
    report = listing_failure(rv);
    failed = true;
  } else if (rv == 0 && len > 0) {
    std::string buf(len, '\0');
    rv = code_of(platform::pcsc::list_readers(ctx, nullptr, buf.data(), &len));
    if (rv != 0 && rv != NO_READERS) {
      report = listing_failure(rv);
      failed = true;
    } else if (rv == 0) {
      buf.resize(std::min<std::size_t>(len, buf.size()));
      // Names separated by NUL, the list ended by an empty name.
      std::size_t pos = 0;
      while (pos < buf.size()) {
        const std::size_t end = buf.find('\0', pos);
        const std::size_t stop = end == std::string::npos ? buf.size() : end;
        if (stop == pos) break;
        names.push_back(buf.substr(pos, stop - pos));
        pos = stop + 1;
      }
    }
  }

  if (!failed && !names.empty()) {
    std::vector<SCARD_READERSTATE> states(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
      states[i] = SCARD_READERSTATE{};
      states[i].szReader = names[i].c_str();
      states[i].dwCurrentState = SCARD_STATE_UNAWARE;
    }
    // The call's own answer is not consulted: a reader whose state stays
    // unset counts as having no card.
    (void)platform::pcsc::get_status_change(ctx, 0, states.data(), static_cast<DWORD>(states.size()));
    for (std::size_t i = 0; i < names.size(); ++i) {
      report.readers.push_back(ReaderInfo{core::encode_utf8(core::decode_utf8_lossy(names[i])),
                                          (states[i].dwEventState & SCARD_STATE_PRESENT) != 0});
    }
  }
  platform::pcsc::release_context(ctx);
  return report;
}

}  // namespace ravlek::sk
