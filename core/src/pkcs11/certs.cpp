// Lists every certificate on every token of one loaded module. Runs only in
// the certificate-list child; what fails in one slot or one object is logged
// and skipped.
#include <cstring>

#include "binding.hpp"
#include "ravlek/core/base/encoding.hpp"
#include "ravlek/core/x509/cert_display.hpp"
#include "ravlek/core/base/log.hpp"
#include "ravlek/core/pkcs11/loader.hpp"
#include "ravlek/core/base/utf8.hpp"
#include "ravlek/core/x509/cert_info.hpp"

namespace ravlek::core {
namespace {

constexpr const char* kTarget = "ravlek_qes_core::pkcs11::certs";
constexpr CK_ULONG kFindBatch = 10;

// Token texts are fixed-width fields without a terminator, so the length has to come from the
// array size and never from strlen.
std::string_view field(const unsigned char* p, std::size_t n) {
  return std::string_view(reinterpret_cast<const char*>(p), n);
}

// Token identity through the binding. The binding refuses token texts that
// are not UTF-8, as a strict binding would; the raw reading below then
// recovers them with U+FFFD in place.
Result<TokenIdentity, Pkcs11Error> binding_token_identity(CK_FUNCTION_LIST* f, CK_SLOT_ID slot) {
  CK_TOKEN_INFO ti;
  std::memset(&ti, 0, sizeof ti);
  if (auto r = pkcs11::call("C_GetTokenInfo", f->C_GetTokenInfo, slot, &ti); !r) return fail(r.error());
  const std::pair<const char*, std::string_view> texts[] = {
      {"label", field(ti.label, sizeof ti.label)},
      {"manufacturerID", field(ti.manufacturerID, sizeof ti.manufacturerID)},
      {"model", field(ti.model, sizeof ti.model)},
      {"serialNumber", field(ti.serialNumber, sizeof ti.serialNumber)}};
  // One bad text rejects the whole identity, and the whole field is tested, padding included. The
  // caller keeps this error for its log line even when the raw reading then succeeds.
  for (const auto& [name, text] : texts)
    if (!is_valid_utf8(text)) return fail(pkcs11::bad_reply("C_GetTokenInfo", std::string(name) + " is not valid UTF-8"));
  TokenIdentity id;
  id.label = clean_token_text(ti.label, sizeof ti.label);
  id.serial = clean_token_text(ti.serialNumber, sizeof ti.serialNumber);
  id.manufacturer = clean_token_text(ti.manufacturerID, sizeof ti.manufacturerID);
  id.model = clean_token_text(ti.model, sizeof ti.model);
  // The reader name is optional: when the entry is missing or the call fails, reader is simply not
  // filled in and the identity still counts as read.
  if (f->C_GetSlotInfo) {
    CK_SLOT_INFO si;
    std::memset(&si, 0, sizeof si);
    if (f->C_GetSlotInfo(slot, &si) == CKR_OK) id.reader = clean_token_text(si.slotDescription, sizeof si.slotDescription);
  }
  return id;
}

// The raw fallback: the module file is loaded again by the same path (it is
// already initialised here) and read straight from its function list.
Result<TokenIdentity, std::uint64_t> raw_token_identity(const std::string& path, CK_SLOT_ID slot) {
  constexpr std::uint64_t kAllOnes = ~static_cast<std::uint64_t>(0);
  auto opened = pkcs11::open_module_file(path, pkcs11::ModuleInterface::FunctionList);
  if (!opened) {
    // The error is one number for the log: all ones when no module function was reached, 0 when
    // the call succeeded with a null list, and otherwise the module's own return value.
    switch (opened.error().step) {
      case pkcs11::ModuleOpenStep::Load:
      case pkcs11::ModuleOpenStep::FindFunctionList: return fail(kAllOnes);
      case pkcs11::ModuleOpenStep::GetFunctionList: return fail(static_cast<std::uint64_t>(opened.error().rv));
      case pkcs11::ModuleOpenStep::NullList: return fail(std::uint64_t{0});
    }
  }
  // The module is initialised (this is the loaded one again): keep it.
  opened->library.keep_loaded();
  CK_FUNCTION_LIST* const list = opened->functions;
  auto id = get_token_info(list->C_GetSlotInfo, list->C_GetTokenInfo, slot);
  if (!id) return fail(static_cast<std::uint64_t>(id.error()));
  return std::move(*id);
}

// Collects the handles of all certificate objects in one search. The three entries are checked
// before the search starts, because a search that was begun must also be finished: a session can
// run only one at a time.
Result<std::vector<CK_OBJECT_HANDLE>, Pkcs11Error> find_certificates(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s) {
  if (!f->C_FindObjectsInit) return fail(pkcs11::null_function("C_FindObjectsInit"));
  if (!f->C_FindObjects) return fail(pkcs11::null_function("C_FindObjects"));
  if (!f->C_FindObjectsFinal) return fail(pkcs11::null_function("C_FindObjectsFinal"));
  CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
  CK_ATTRIBUTE tmpl{CKA_CLASS, &cls, sizeof cls};
  if (auto r = pkcs11::call("C_FindObjectsInit", f->C_FindObjectsInit, s, &tmpl, 1); !r) return fail(r.error());
  std::vector<CK_OBJECT_HANDLE> all;
  for (;;) {
    CK_OBJECT_HANDLE batch[kFindBatch];
    CK_ULONG got = 0;
    if (auto r = pkcs11::call("C_FindObjects", f->C_FindObjects, s, batch, kFindBatch, &got); !r) {
      // The search is ended on the error paths too. Its result is dropped here so that the caller
      // sees the first failure.
      f->C_FindObjectsFinal(s);
      return fail(r.error());
    }
    // This has to be tested before the insert below, since batch + got would otherwise run past
    // the array.
    if (got > kFindBatch) {
      f->C_FindObjectsFinal(s);
      return fail(pkcs11::bad_reply("C_FindObjects", "more handles than asked for"));
    }
    // Only an empty batch ends the loop, not a short one: 13 certificates arrive as 10, 3 and 0.
    if (got == 0) break;
    all.insert(all.end(), batch, batch + got);
  }
  if (auto r = pkcs11::call("C_FindObjectsFinal", f->C_FindObjectsFinal, s); !r) return fail(r.error());
  return all;
}

// A missing CKA_VALUE leaves value unset, which makes the caller skip the object. A missing CKA_ID
// and an empty one both end up as an empty id, because a certificate is listed without it too.
struct ValueAndId {
  std::optional<std::vector<std::uint8_t>> value;
  std::vector<std::uint8_t> id;
};

// CKA_VALUE and CKA_ID in one exchange: lengths first, then the values of the
// attributes the object has.
Result<ValueAndId, Pkcs11Error> read_value_and_id(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h) {
  CK_ATTRIBUTE attrs[2] = {{CKA_VALUE, nullptr, 0}, {CKA_ID, nullptr, 0}};
  // Null buffers make the module report lengths only. The two accepted codes mean that some
  // attribute cannot be had. The module still handles the other one and marks the failed one with
  // CK_UNAVAILABLE_INFORMATION.
  if (auto r = pkcs11::call_accepting({CKR_ATTRIBUTE_SENSITIVE, CKR_ATTRIBUTE_TYPE_INVALID}, "C_GetAttributeValue",
                                      f->C_GetAttributeValue, s, h, attrs, CK_ULONG{2});
      !r)
    return fail(r.error());
  std::vector<CK_ATTRIBUTE> present;
  std::vector<std::vector<std::uint8_t>> buffers;
  buffers.reserve(2);
  for (const CK_ATTRIBUTE& a : attrs) {
    if (a.ulValueLen == CK_UNAVAILABLE_INFORMATION) continue;
    buffers.emplace_back(a.ulValueLen);
    // present points into the buffers and grows in step with them, so index i means the same
    // attribute in both. The buffers must not be resized until the second call has filled them.
    present.push_back({a.type, buffers.back().data(), a.ulValueLen});
  }
  ValueAndId out;
  if (present.empty()) return out;
  if (auto r = pkcs11::call("C_GetAttributeValue", f->C_GetAttributeValue, s, h, present.data(),
                            static_cast<CK_ULONG>(present.size()));
      !r)
    return fail(r.error());
  for (std::size_t i = 0; i < present.size(); ++i) {
    // A shorter second length is fine: 900 announced and 880 written is cut to 880. A longer one
    // is refused, because the buffer holds no such bytes.
    if (present[i].ulValueLen == CK_UNAVAILABLE_INFORMATION || present[i].ulValueLen > buffers[i].size())
      return fail(pkcs11::bad_reply("C_GetAttributeValue", "attribute length changed between calls"));
    buffers[i].resize(present[i].ulValueLen);
    if (present[i].type == CKA_VALUE) out.value = std::move(buffers[i]);
    else out.id = std::move(buffers[i]);
  }
  return out;
}

}  // namespace

// Fails as a whole only when the slots cannot be listed or none holds a token. After that, a slot
// that is given up raises exactly one of token_info_unreadable and slots_failed.
// run_list_certs_child adds the two and compares the sum with slots_with_token, so a slot must
// never be counted in both. A skipped object changes neither counter.
Result<CertListing, WorkerError> list_certificates(const LoadedModule& module) {
  CK_FUNCTION_LIST* f = module.functions;
  auto slots = pkcs11::slots_with_token(f);
  if (!slots) return fail(WorkerError::session(slots.error()));
  if (slots->empty()) return fail(WorkerError::unit(WorkerErrorKind::NoTokenPresent));

  CertListing listing;
  listing.slots_with_token = slots->size();
  for (CK_SLOT_ID slot : *slots) {
    const std::string slot_text = std::to_string(slot);
    log::debug(kTarget, "scanning slot " + slot_text + " for certificates");

    TokenIdentity identity;
    auto bound = binding_token_identity(f, slot);
    if (bound) {
      identity = std::move(*bound);
    } else {
      auto raw = raw_token_identity(module.path, slot);
      if (!raw) {
        log::warn(kTarget, "could not read token info on slot " + slot_text + ": " + display(bound.error()) +
                               " (raw rv=0x" + hex_number(raw.error()) + ")");
        ++listing.token_info_unreadable;
        continue;
      }
      log::debug(kTarget, "token info on slot " + slot_text + " read raw (" + display(bound.error()) + ")");
      identity = std::move(*raw);
    }

    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    // PKCS#11 requires CKF_SERIAL_SESSION on every open. Without CKF_RW_SESSION the session is
    // read-only, which is enough for reading certificates.
    auto opened = pkcs11::call("C_OpenSession", f->C_OpenSession, slot, CK_FLAGS{CKF_SERIAL_SESSION}, nullptr,
                               nullptr, &session);
    if (!opened) {
      log::warn(kTarget, "could not open session on slot " + slot_text + ": " + display(opened.error()));
      ++listing.slots_failed;
      continue;
    }
    // Every way out of this slot after the open has to call this. The skips in the object loop
    // below do not, since they go on using the same session.
    auto close = [&] {
      if (f->C_CloseSession) f->C_CloseSession(session);
    };

    auto handles = find_certificates(f, session);
    if (!handles) {
      log::warn(kTarget, "find_objects failed on slot " + slot_text + ": " + display(handles.error()));
      close();
      ++listing.slots_failed;
      continue;
    }

    for (CK_OBJECT_HANDLE h : *handles) {
      const std::string handle_text = std::to_string(h);
      auto attrs = read_value_and_id(f, session, h);
      if (!attrs) {
        log::warn(kTarget, "get_attributes failed for handle " + handle_text + " on slot " + slot_text + ": " +
                               display(attrs.error()));
        continue;
      }
      if (!attrs->value) {
        log::warn(kTarget, "certificate handle " + handle_text + " on slot " + slot_text + " had no Value attribute");
        continue;
      }
      // The value and id are moved because they belong to this object alone, while identity is
      // copied because the slot's other certificates need it too.
      auto info = cert_info_from_der(std::move(*attrs->value), std::move(attrs->id), slot, h, identity);
      if (!info) {
        log::warn(kTarget, "skipping unparseable certificate on slot " + slot_text + ": " + info.error());
        continue;
      }
      // The level is checked first so that the holder name is not worked out from the certificate
      // when the line would be dropped.
      if (log::enabled(log::Level::Debug, kTarget))
        log::debug(kTarget, "found cert: holder=" + cert_holder_display_name(info->der) + " thumbprint=" + info->thumbprint);
      listing.certs.push_back(std::move(*info));
    }
    close();
  }
  return listing;
}

}  // namespace ravlek::core
