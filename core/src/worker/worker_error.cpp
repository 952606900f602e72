/*
 * Turns worker errors into names, user messages and debug text, and compares them. The kind
 * decides everywhere which fields count: some kinds carry a text, some a source error, an
 * architecture error or a sign-worker code with its return value, and the others nothing. The name
 * tables are indexed by enum value, so their order is tied to the enums. A new kind has to be
 * added to the table and to each switch that reads its payload.
 */
#include "ravlek/core/worker/worker_error.hpp"

#include <array>
#include <cstdio>

#include "ravlek/core/base/encoding.hpp"

namespace ravlek::core {

namespace {

// Entry n is the name of the kind with value n, so the order must follow the enum. A missing entry
// at the end would compile and give an empty name.
constexpr std::array<std::string_view, WORKER_ERROR_VARIANTS> kNames{
    "ModuleLoadFailed",     "NoTokenPresent",        "Session",
    "CertNotFound",         "PrivateKeyNotFound",    "KeyResolutionFailed",
    "UnsupportedKeyType",   "DigestLengthMismatch",  "DerParse",
    "LoginFailed",          "TokenChanged",          "TokenInfoUnreadable",
    "WorkerProtocolMismatch", "PinRequired",         "WorkerDead",
    "NoUsableMiddleware",   "ModuleArch",            "NoTokenPresentArch",
    "PinLocked",            "PinExpired",            "FinalTryNotConfirmed",
    "PerSignatureAuthRequired", "SignWorker",        "SignWorkerLost",
};

// Codes with a name start at 1; the blank entry at index 0 keeps index and code equal.
constexpr std::array<std::string_view, 18> kSignWorkerNames{
    "",           "Protocol",    "ModuleRejected",     "DlOpen",         "Pkcs11",
    "TokenChanged", "PinIncorrect", "PinLocked",       "PinExpired",     "PinInvalid",
    "FinalTryNotConfirmed", "KeyResolution", "UnsupportedKey", "DigestMismatch",
    "PerSignatureAuthRequired", "ContextLoginFailed", "TokenRemoved", "FlagsUnreadable",
};

// Kinds whose whole payload is the text. Comparison and debug output both rely on it: if a kind
// with text were missing here, errors with different texts would compare equal and debug would
// drop the text. ModuleLoadFailed also has a source, so it is handled separately in both.
bool has_text_payload(WorkerErrorKind k) {
  switch (k) {
    case WorkerErrorKind::CertNotFound:
    case WorkerErrorKind::PrivateKeyNotFound:
    case WorkerErrorKind::KeyResolutionFailed:
    case WorkerErrorKind::UnsupportedKeyType:
    case WorkerErrorKind::DigestLengthMismatch:
    case WorkerErrorKind::DerParse:
    case WorkerErrorKind::SignWorkerLost:
      return true;
    default:
      return false;
  }
}

}  // namespace

// A code without a name is shown as its number: 7 gives "PinLocked", while 0 gives "0" and 18
// gives "18".
std::string display(SignWorkerFailure f) {
  auto v = static_cast<std::size_t>(f);
  if (v >= 1 && v < kSignWorkerNames.size()) return std::string(kSignWorkerNames[v]);
  return std::to_string(v);
}

// A value beyond the table gives "Unknown" instead of reading past its end.
std::string_view worker_error_name(WorkerErrorKind kind) {
  auto v = static_cast<std::size_t>(kind);
  return v < kNames.size() ? kNames[v] : std::string_view("Unknown");
}

// Compares only the fields that belong to the kind. Two Session errors with the same source are
// equal even if their text fields differ.
bool operator==(const WorkerError& a, const WorkerError& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case WorkerErrorKind::ModuleLoadFailed:
      // The source is compared through its message, its kind and its return value together.
      return a.text == b.text && display(a.source) == display(b.source) &&
             a.source.kind == b.source.kind && a.source.rv == b.source.rv;
    case WorkerErrorKind::Session:
      return display(a.source) == display(b.source) && a.source.kind == b.source.kind &&
             a.source.rv == b.source.rv;
    case WorkerErrorKind::ModuleArch:
    case WorkerErrorKind::NoTokenPresentArch:
      return a.arch == b.arch;
    case WorkerErrorKind::SignWorker:
      return a.sign_code == b.sign_code && a.rv == b.rv;
    default:
      // Kinds without a payload are equal as soon as the kind matches.
      return has_text_payload(a.kind) ? a.text == b.text : true;
  }
}

// The message for people; debug gives the structured form. Kinds without a payload have a fixed
// sentence.
std::string display(const WorkerError& e) {
  switch (e.kind) {
    case WorkerErrorKind::ModuleLoadFailed:
      return "module load failed: " + e.text + ": " + display(e.source);
    case WorkerErrorKind::NoTokenPresent:
      return "no token present in any slot";
    case WorkerErrorKind::Session:
      return "PKCS#11 session error: " + display(e.source);
    case WorkerErrorKind::CertNotFound:
      return "certificate not found: " + e.text;
    case WorkerErrorKind::PrivateKeyNotFound:
      return "private key not found for cert thumbprint " + e.text;
    case WorkerErrorKind::KeyResolutionFailed:
      return "signing key could not be uniquely resolved: " + e.text;
    case WorkerErrorKind::UnsupportedKeyType:
      return "unsupported signing key type: " + e.text;
    case WorkerErrorKind::DigestLengthMismatch:
      return "digest does not match the signing key: " + e.text;
    case WorkerErrorKind::DerParse:
      return "DER parse error: " + e.text;
    case WorkerErrorKind::LoginFailed:
      return "login failed (wrong PIN or token blocked)";
    case WorkerErrorKind::TokenChanged:
      return "selected token is no longer present or has changed";
    case WorkerErrorKind::TokenInfoUnreadable:
      return "token information could not be read";
    case WorkerErrorKind::WorkerProtocolMismatch:
      return "sign-worker protocol mismatch";
    case WorkerErrorKind::PinRequired:
      return "PIN required but not provided";
    case WorkerErrorKind::WorkerDead:
      return "PKCS#11 worker thread unavailable";
    case WorkerErrorKind::NoUsableMiddleware:
      return "no usable PKCS#11 middleware could be loaded";
    case WorkerErrorKind::ModuleArch:
      return "module architecture unsupported: " + display(e.arch);
    case WorkerErrorKind::NoTokenPresentArch:
      return "no token present; another module could not be started: " + display(e.arch);
    case WorkerErrorKind::PinLocked:
      return "PIN locked";
    case WorkerErrorKind::PinExpired:
      return "PIN expired";
    case WorkerErrorKind::FinalTryNotConfirmed:
      return "final PIN try not confirmed";
    case WorkerErrorKind::PerSignatureAuthRequired:
      return "key requires a PIN for every signature";
    case WorkerErrorKind::SignWorker:
      // The return value is hexadecimal here but decimal in debug, so the same error shows two
      // different numbers.
      return "sign-worker error " + display(e.sign_code) + " (rv 0x" + hex_number(e.rv) + ")";
    case WorkerErrorKind::SignWorkerLost:
      return "sign-worker lost: " + e.text;
  }
  // Reached only by a kind value that no case above lists.
  return "unknown worker error";
}

// Builds the name followed by its payload: CertNotFound with text ab gives CertNotFound("ab"), and
// NoTokenPresent gives just its name.
std::string debug(const WorkerError& e) {
  std::string name(worker_error_name(e.kind));
  switch (e.kind) {
    case WorkerErrorKind::ModuleLoadFailed:
      return name + " { path: " + debug_quoted(e.text) + ", source: " + debug(e.source) + " }";
    case WorkerErrorKind::Session:
      return name + "(" + debug(e.source) + ")";
    case WorkerErrorKind::ModuleArch:
    case WorkerErrorKind::NoTokenPresentArch:
      return name + "(" + debug_name(e.arch) + ")";
    case WorkerErrorKind::SignWorker:
      return name + " { code: " + display(e.sign_code) + ", rv: " + std::to_string(e.rv) + " }";
    default:
      if (has_text_payload(e.kind)) return name + "(" + debug_quoted(e.text) + ")";
      return name;
  }
}

// Puts the text in quotes and escapes what would break a single log line or the quoting: a"b
// becomes "a\"b". Bytes from 0x80 up pass unchanged, so UTF-8 text stays readable.
std::string debug_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (char ch : text) {
    // Without the unsigned type, bytes from 0x80 up could be negative, fall below 0x20 and be
    // escaped as control characters.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace ravlek::core
