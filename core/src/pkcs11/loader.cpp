/*
 * Loads PKCS#11 modules, brings them to an initialised state and reads token identity and flags
 * from them. try_load opens a module and offers C_Initialize two kinds of argument, NULL and a
 * ladder of flag sets, in an order chosen by the module's file name. read_token_flags works on its
 * own opening of the module: it initialises with NULL, uses read_token_info_raw to confirm or find
 * again the token the caller expects, and then asks that slot for its flags. Token texts pass
 * through clean_token_text before they are compared, so expected serials and labels must be in
 * that cleaned form too.
 */
#include <algorithm>
#include <cstring>

#include "binding.hpp"
#include "ravlek/core/base/encoding.hpp"
#include "ravlek/core/base/log.hpp"
#include "ravlek/core/base/utf8.hpp"
#include "ravlek/core/middleware/candidates.hpp"
#include "ravlek/core/pkcs11/loader.hpp"

namespace ravlek::core {
namespace {

constexpr const char* kTarget = "ravlek_qes_core::pkcs11::loader";

// Names two flag bits for the log, joined by a bar when both are set:
// LIBRARY_CANT_CREATE_OS_THREADS|OS_LOCKING_OK. Other bits add nothing to the text.
std::string flags_name(CK_FLAGS f) {
  if (f == 0) return "NONE";
  std::string out;
  if (f & CKF_LIBRARY_CANT_CREATE_OS_THREADS) out = "LIBRARY_CANT_CREATE_OS_THREADS";
  if (f & CKF_OS_LOCKING_OK) out += std::string(out.empty() ? "" : "|") + "OS_LOCKING_OK";
  return out;
}

}  // namespace

// Compares a bare file name with the AKİS candidates of all three platforms, not just the running
// one. The size test comes first, so the character loop can index both names with the same i.
bool module_name_matches(std::string_view file_name) {
  for (Platform p : {Platform::Windows, Platform::MacOs, Platform::Linux}) {
    for (const CandidateModule& c : candidate_module_paths(p)) {
      if (c.vendor != Provider::Akis) continue;
      auto name = module_file_name(c.path);
      if (!name || name->size() != file_name.size()) continue;
      bool same = true;
      for (std::size_t i = 0; i < file_name.size() && same; ++i) {
        // Folds ASCII letters only, so 'A' (65) becomes 'a' (97) whatever the locale. Other bytes,
        // such as those of UTF-8 letters, must match exactly.
        auto lo = [](char ch) { return (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch + 32) : ch; };
        same = lo((*name)[i]) == lo(file_name[i]);
      }
      if (same) return true;
    }
  }
  return false;
}

// The module's own C_GetFunctionList, looked up on a fresh dlopen of the
// same path (the loader hands back the same, already loaded library).
Result<void, std::string> load_function_list_raw(const std::string& path) {
  auto opened = pkcs11::open_module_file(path, pkcs11::ModuleInterface::FunctionList);
  if (!opened) {
    const pkcs11::ModuleOpenError& e = opened.error();
    switch (e.step) {
      case pkcs11::ModuleOpenStep::Load: return fail("dlopen: " + e.loader_text);
      case pkcs11::ModuleOpenStep::FindFunctionList: return fail("dlsym C_GetFunctionList: " + e.loader_text);
      case pkcs11::ModuleOpenStep::GetFunctionList: return fail("C_GetFunctionList rv=0x" + hex_number(e.rv, 8));
      case pkcs11::ModuleOpenStep::NullList: return fail(std::string("C_GetFunctionList returned NULL ptr"));
    }
  }
  // Tested before initialise_null so that a missing entry gets its own error text.
  if (!opened->functions->C_Initialize) return fail(std::string("C_Initialize pointer is NULL in function list"));
  const CK_RV init = pkcs11::initialise_null(*opened);
  // A module that was initialised earlier in this process counts as a success here.
  if (init == CKR_OK || init == CKR_CRYPTOKI_ALREADY_INITIALIZED) return ok;
  return fail("C_Initialize(NULL) rv=0x" + hex_number(init, 8));
}

// For an AKİS file name the NULL argument goes first and the flag ladder second; for other names
// the ladder goes first and NULL is the last resort. The first accepted attempt ends the function.
Result<LoadedModule, WorkerError> try_load(const std::string& path) {
  auto opened = pkcs11::open_module_file(path, pkcs11::ModuleInterface::PreferVersion3);
  if (!opened) return fail(WorkerError::module_load_failed(path, pkcs11::module_open_error(opened.error())));
  // Kept as a separate pointer because the library handle is later moved into the result.
  CK_FUNCTION_LIST* const functions = opened->functions;
  // Every success keeps the library: an initialised module is never unloaded.
  const auto loaded = [&] {
    // keep_loaded must run before the move, while opened still holds the library. The move also
    // means this lambda can serve one return only.
    opened->library.keep_loaded();
    return LoadedModule{path, functions, std::move(opened->library)};
  };

  // A path without a usable file name is treated as not AKİS.
  const auto name = module_file_name(path);
  const bool akis = name && module_name_matches(*name);
  std::optional<std::string> akis_error;
  if (akis) {
    auto raw = load_function_list_raw(path);
    if (raw) {
      log::trace(kTarget, "PKCS#11 C_Initialize(NULL_PTR) accepted for " + path + " (AKİS, NULL-first)");
      return loaded();
    }
    log::trace(kTarget, "PKCS#11 C_Initialize(NULL_PTR) rejected for " + path + ": " + raw.error() +
                            "; falling back to the flag ladder");
    akis_error = raw.error();
  }

  // Whether some attempt left the module initialised: such a module is never
  // released, even when this call fails.
  bool initialised = false;
  // If the function list has no C_Initialize, the loop breaks before its first call and this is
  // the error the caller gets.
  Pkcs11Error last = pkcs11::null_function("C_Initialize");
  for (CK_FLAGS flags : INIT_FLAG_LADDER) {
    if (!functions->C_Initialize) break;
    CK_C_INITIALIZE_ARGS args;
    // Zeroing leaves the mutex callbacks and pReserved NULL. PKCS#11 demands a NULL pReserved, and
    // without callbacks the flags alone describe the locking.
    std::memset(&args, 0, sizeof args);
    args.flags = flags;
    const CK_RV rv = functions->C_Initialize(&args);
    if (rv == CKR_OK) {
      log::trace(kTarget, "PKCS#11 C_Initialize accepted flags=" + flags_name(flags) + " for " + path);
      return loaded();
    }
    // Not taken as a success here; the ladder goes on. For a module that is not AKİS, the NULL
    // attempt after the loop accepts this same reply.
    if (rv == CKR_CRYPTOKI_ALREADY_INITIALIZED) initialised = true;
    last = pkcs11::call_error("C_Initialize", rv);
    log::trace(kTarget, "PKCS#11 C_Initialize rejected flags=" + flags_name(flags) + " for " + path + ": " +
                            display(last));
  }

  // With akis set, this point is reached only after the NULL attempt failed, so akis_error holds a
  // value.
  if (akis) {
    log::warn(kTarget, "PKCS#11 C_Initialize failed for " + path + ": NULL_PTR (" + *akis_error +
                           ") and every flag combination rejected");
  } else {
    log::trace(kTarget, "PKCS#11 C_Initialize rejected every flag combination for " + path +
                            "; retrying C_Initialize(NULL_PTR) through a plain library load "
                            "(legacy AKİS/TÜRKTRUST path)");
    auto raw = load_function_list_raw(path);
    if (raw) {
      log::trace(kTarget, "PKCS#11 C_Initialize(NULL_PTR) accepted for " + path + " (legacy path)");
      return loaded();
    }
    log::warn(kTarget, "PKCS#11 raw C_Initialize(NULL_PTR) failed for " + path + " as well: " + raw.error());
  }
  if (initialised) opened->library.keep_loaded();
  // The caller gets the ladder's last error; the text of a failed NULL attempt goes to the log
  // only.
  return fail(WorkerError::module_load_failed(path, last));
}

// PKCS#11 text fields have a fixed width, are padded with blanks and have no terminating zero,
// hence the explicit length. A 32-byte label of "CARD" and 28 blanks comes out as "CARD".
std::string clean_token_text(const unsigned char* bytes, std::size_t n) {
  const std::u32string decoded =
      decode_utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes), n));
  std::u32string kept;
  // Control characters, NUL included, are dropped before trimming; otherwise a NUL behind the
  // blanks would stop trim_end at once.
  for (char32_t c : decoded)
    if (c >= 0x20 && !(c >= 0x7F && c <= 0x9F)) kept.push_back(c);
  auto trim_end = [](std::u32string& s) {
    while (!s.empty() && is_unicode_white_space(s.back())) s.pop_back();
  };
  std::size_t start = 0;
  while (start < kept.size() && is_unicode_white_space(kept[start])) ++start;
  kept.erase(0, start);
  trim_end(kept);
  // The cap counts code points, not bytes. A cut can leave white space at the new end, so the end
  // is trimmed once more.
  if (kept.size() > 64) kept.resize(64);
  trim_end(kept);
  return encode_utf8(kept);
}

Result<TokenIdentity, CK_RV> get_token_info(CK_C_GetSlotInfo slot_info, CK_C_GetTokenInfo token_info,
                                            CK_SLOT_ID slot) {
  // No call was made that could supply an error code, so a missing C_GetTokenInfo is reported as
  // an rv with all bits set.
  if (!token_info) return fail(static_cast<CK_RV>(~static_cast<CK_RV>(0)));
  CK_TOKEN_INFO ti;
  std::memset(&ti, 0, sizeof ti);
  const CK_RV rv = token_info(slot, &ti);
  if (rv != CKR_OK) return fail(rv);
  TokenIdentity id;
  id.label = clean_token_text(ti.label, sizeof ti.label);
  id.serial = clean_token_text(ti.serialNumber, sizeof ti.serialNumber);
  id.manufacturer = clean_token_text(ti.manufacturerID, sizeof ti.manufacturerID);
  id.model = clean_token_text(ti.model, sizeof ti.model);
  // The reader name is optional: a missing or failing C_GetSlotInfo leaves it empty and the
  // identity still counts as read.
  if (slot_info) {
    CK_SLOT_INFO si;
    std::memset(&si, 0, sizeof si);
    if (slot_info(slot, &si) == CKR_OK) id.reader = clean_token_text(si.slotDescription, sizeof si.slotDescription);
  }
  return id;
}

// Tries the given slot first and searches the other slots only if the token there is gone or is a
// different one. Found carries the slot to use, which may differ from the one passed in.
TokenCheck read_token_info_raw(CK_FUNCTION_LIST* f, CK_SLOT_ID slot, const ExpectedToken& expected) {
  auto here = get_token_info(f->C_GetSlotInfo, f->C_GetTokenInfo, slot);
  if (!here) {
    const CK_RV rv = here.error();
    // Only the codes in TOKEN_GONE_RV lead to the search; any other failure returns with its rv.
    if (std::find(TOKEN_GONE_RV.begin(), TOKEN_GONE_RV.end(), rv) == TOKEN_GONE_RV.end())
      return TokenCheck{TokenCheckKind::Unreadable, slot, rv};
  } else {
    // The serial decides when one is expected. Without one the label decides, and the token in the
    // slot must have no serial either.
    const bool same = expected.serial.empty()
                          ? (here->serial.empty() && here->label == expected.label)
                          : here->serial == expected.serial;
    if (same) return TokenCheck{TokenCheckKind::Found, slot, CKR_OK};
  }

  const TokenCheck changed{TokenCheckKind::Changed, 0, CKR_OK};
  if (!f->C_GetSlotList) return changed;
  CK_ULONG count = 0;
  // The first call, with a null buffer, only asks for the count; CK_TRUE limits it to slots that
  // hold a token.
  if (f->C_GetSlotList(CK_TRUE, nullptr, &count) != CKR_OK || count == 0) return changed;
  std::vector<CK_SLOT_ID> slots(std::min<std::size_t>(count, MAX_SEARCH_SLOTS), 0);
  CK_ULONG got = slots.size();
  const CK_RV rv = f->C_GetSlotList(CK_TRUE, slots.data(), &got);
  if (rv != CKR_OK && rv != CKR_BUFFER_TOO_SMALL) return changed;
  // With CKR_BUFFER_TOO_SMALL, got can exceed the buffer, so the minimum keeps this from growing
  // the list.
  slots.resize(std::min<std::size_t>(slots.size(), got));

  // A label alone is not enough to pick a token in another slot.
  if (expected.serial.empty()) return changed;
  std::optional<CK_SLOT_ID> match;
  int matches = 0;
  for (CK_SLOT_ID s : slots) {
    auto id = get_token_info(f->C_GetSlotInfo, f->C_GetTokenInfo, s);
    if (!id) continue;
    // Stricter than the test of the original slot: serial and label must both match.
    if (id->serial == expected.serial && id->label == expected.label) {
      ++matches;
      match = s;
    }
  }
  // Two tokens with the same serial and label leave no clear choice, so they count as Changed.
  if (matches == 1) return TokenCheck{TokenCheckKind::Found, *match, CKR_OK};
  return changed;
}

Result<CK_FLAGS, WorkerError> read_token_flags(const std::string& path, CK_SLOT_ID slot,
                                               const std::optional<ExpectedToken>& expected) {
  auto opened = pkcs11::open_module_file(path, pkcs11::ModuleInterface::FunctionList);
  if (!opened) {
    const pkcs11::ModuleOpenError& e = opened.error();
    // A library that does not load or lacks the symbol is a load failure; the later steps are
    // reported with their rv.
    if (e.step == pkcs11::ModuleOpenStep::Load || e.step == pkcs11::ModuleOpenStep::FindFunctionList)
      return fail(WorkerError::module_load_failed(path, pkcs11::module_open_error(e)));
    return fail(WorkerError::der_parse("C_GetFunctionList rv=0x" + hex_number(e.rv, 8) + " or null pointer"));
  }
  CK_FUNCTION_LIST* const f = opened->functions;
  if (!f->C_Initialize) return fail(WorkerError::der_parse("C_Initialize is NULL"));
  const CK_RV irv = pkcs11::initialise_null(*opened);
  if (irv != CKR_OK && irv != CKR_CRYPTOKI_ALREADY_INITIALIZED)
    return fail(WorkerError::der_parse("C_Initialize rv=0x" + hex_number(irv, 8)));
  // From here on the module is initialised: its library stays loaded on
  // every path, because unloading an initialised module can crash the process.
  if (!f->C_GetTokenInfo) return fail(WorkerError::der_parse("C_GetTokenInfo is NULL"));
  // An Unreadable check does not return here: the slot stays as given and the C_GetTokenInfo call
  // below reports its own result. Found may replace the slot, for example 1 by 3 after the token
  // moved to another reader.
  if (expected) {
    const TokenCheck check = read_token_info_raw(f, slot, *expected);
    if (check.kind == TokenCheckKind::Changed) return fail(WorkerError::unit(WorkerErrorKind::TokenChanged));
    if (check.kind == TokenCheckKind::Found) slot = check.slot;
  }
  CK_TOKEN_INFO ti;
  std::memset(&ti, 0, sizeof ti);
  const CK_RV trv = f->C_GetTokenInfo(slot, &ti);
  if (trv != CKR_OK) return fail(WorkerError::der_parse("C_GetTokenInfo rv=0x" + hex_number(trv, 8)));
  return ti.flags;
}

// Hex keeps the ':' unambiguous even if a serial or label contains one. Serial "12" and label "A"
// give "3132:41".
std::string expected_token_value(std::string_view serial, std::string_view label) {
  return hex_encode(serial) + ':' + hex_encode(label);
}

}  // namespace ravlek::core
