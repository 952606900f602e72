#pragma once
// The tests' own PKCS#11 module and the writer of its control file.
//
// Modules (built by tests/fake-pkcs11/):
//   fake_pkcs11_path()     <build>/lib/libravlek-fake-pkcs11.so     exports C_GetFunctionList,
//                          C_GetInterface and C_GetInterfaceList
//   fake_pkcs11_v2_path()  <build>/lib/libravlek-fake-pkcs11-v2.so  exports C_GetFunctionList only
// Copy a module file to another name (libakisp11.so, ...) for the file-name
// rules; a copy behaves the same.
//
// Which control file: the environment variable RAVLEK_FAKE_PKCS11_CONFIG when
// set and not empty, else the file beside the module named "<module path>.conf"
// (the path as the module was loaded). No control file: a module without slots.
// The file is read again at every call, so a test may rewrite it between two
// calls of a process that keeps the module loaded (a token moving to another
// slot, flags growing worse). A file with an error makes every call answer
// CKR_GENERAL_ERROR and print "fake-pkcs11: <file>:<line>: <why>" on stderr.
//
// Control format: one setting per line, "KEY ARGS"; blank lines and lines
// starting with '#' are ignored. <n> is decimal or 0x-hex. <rv> is a number
// or one of the CKR_ names (CKR_OK, CKR_PIN_INCORRECT, CKR_PIN_LOCKED,
// CKR_TOKEN_NOT_PRESENT, CKR_GENERAL_ERROR, ...). <hex> is an even number of
// hex digits.
//
// Module-wide:
//   log <path>                  append one line per call to <path>, e.g.
//                               "C_Initialize NULL -> 0x0", "C_Initialize flags=0x2 -> 0x0",
//                               "C_GetTokenInfo slot=3 -> 0xe0", "C_Login user=1 pin_len=4 -> 0xa0"
//                               (never the PIN), "C_Sign len=51 -> 0x0", "C_GetInterface 3 -> 0x0"
//   initialize null <rv>        answer of C_Initialize(NULL_PTR)                  (default CKR_OK)
//   initialize flags <n> <rv>   answer of C_Initialize with arguments whose flags word is <n>
//   initialize args <rv>        answer for arguments whose flags word has no line (default CKR_OK)
//   initialize already <0|1>    1: once initialised, C_Initialize answers
//                               CKR_CRYPTOKI_ALREADY_INITIALIZED (default 1)
//   function_list <rv>          return value of C_GetFunctionList
//   function_list null          C_GetFunctionList answers CKR_OK with a NULL list
//   null_function <C_Name>      that entry of the function list is NULL
//   interface <3|2|none>        C_GetInterface offers the version 3.0 list (default), only the
//                               2.40 list, or nothing (CKR_ARGUMENTS_BAD, an empty interface list)
//   interface fail <rv>         C_GetInterface / C_GetInterfaceList answer <rv>
//   call <C_Name> sleep <ms>    that call sleeps first, then does its work (repeatable lines add up)
//   call <C_Name> abort         ... calls abort()
//   call <C_Name> segv          ... dies of SIGSEGV (also under a sanitizer's handler)
//   call <C_Name> exit <n>      ... ends the process with _exit(n)
//   call <C_Name> rv <rv>       ... answers <rv> without doing anything
//   find_batch <n>              C_FindObjects returns at most <n> handles a call (default: as many
//                               as the caller asks for), as some modules return one at a time
// Every call but C_Initialize, C_GetFunctionList and C_GetInterface* answers
// CKR_CRYPTOKI_NOT_INITIALIZED before a successful C_Initialize.
//
// Slots, in the order C_GetSlotList lists them; the lines after "slot" belong
// to that slot:
//   slot <n>                    a slot with id <n>; defaults: a token present, label "Fake Token <n>",
//                               serial "FAKE<n>", manufacturer "Ravlek Fake", model "Fake v1",
//                               description "Ravlek Fake Reader <n>", flags CKF_RNG|CKF_LOGIN_REQUIRED|
//                               CKF_USER_PIN_INITIALIZED|CKF_TOKEN_INITIALIZED
//   present <0|1>               0: the slot is listed only without tokenPresent; C_GetTokenInfo and
//                               C_OpenSession answer CKR_TOKEN_NOT_PRESENT
//   label|manufacturer|model|serial|description <text>    the rest of the line, blank-padded to
//                               the field (32, 32, 16, 16, 64 bytes), cut when longer
//   label_hex|manufacturer_hex|model_hex|serial_hex|description_hex <hex>    raw bytes, blank-padded
//                               (give the full width to choose the padding; non-UTF-8 allowed)
//   flags <word>                token flags: numbers and/or CKF_ names joined by '|', e.g.
//                               CKF_TOKEN_INITIALIZED|CKF_USER_PIN_COUNT_LOW|0x20
//   slot_info|token_info|open_session|find|attributes|sign <rv>    answer of C_GetSlotInfo,
//                               C_GetTokenInfo, C_OpenSession, C_FindObjectsInit, C_GetAttributeValue,
//                               C_Sign for this slot instead of their work
//   login <rv>                  C_Login's answer (CKR_OK logs in)
//   pin <text>                  without "login": C_Login accepts exactly this PIN, else CKR_PIN_INCORRECT
//                               (neither line: every PIN is accepted)
//   logged_in <0|1>             1: the token keeps a login from before this process (a module
//                               that shares it across processes): C_Login answers
//                               CKR_USER_ALREADY_LOGGED_IN until C_Logout
//   cert <id-hex|-> <der-file> [label]    a certificate object (CKO_CERTIFICATE, CKC_X_509,
//                               CKA_VALUE from the file, CKA_ID absent with "-"; label one word)
//   cert_hex <id-hex|-> <hex> [label]     the same with the value inline (need not be X.509)
//   key <id-hex> <rsa|ec> [pem-file|-] [label]    a private key object (CKA_PRIVATE: found only
//                               after C_Login). With a PEM private key C_Sign really signs:
//                               CKM_RSA_PKCS = PKCS#1 v1.5 over the given bytes, CKM_ECDSA = raw r||s.
//   signature <hex>             what C_Sign returns for a key without a PEM file (default 0x5a bytes)
// Object handles are (slot position + 1) * 1000 + object position + 1.
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ravlek::test {

inline constexpr const char* FAKE_PKCS11_CONFIG_ENV = "RAVLEK_FAKE_PKCS11_CONFIG";

std::filesystem::path fake_pkcs11_path();
std::filesystem::path fake_pkcs11_v2_path();

// Return values and flags as numbers (the writer prints them in hex).
using FakeRv = unsigned long;

class FakeSlot {
 public:
  explicit FakeSlot(std::uint64_t id) : id_(id) {}

  FakeSlot& present(bool on) { return line("present " + std::string(on ? "1" : "0")); }
  FakeSlot& label(std::string_view text) { return line("label " + std::string(text)); }
  FakeSlot& label_bytes(std::string_view bytes) { return line("label_hex " + hex(bytes)); }
  FakeSlot& serial(std::string_view text) { return line("serial " + std::string(text)); }
  FakeSlot& serial_bytes(std::string_view bytes) { return line("serial_hex " + hex(bytes)); }
  FakeSlot& manufacturer(std::string_view text) { return line("manufacturer " + std::string(text)); }
  FakeSlot& manufacturer_bytes(std::string_view bytes) { return line("manufacturer_hex " + hex(bytes)); }
  FakeSlot& model(std::string_view text) { return line("model " + std::string(text)); }
  FakeSlot& model_bytes(std::string_view bytes) { return line("model_hex " + hex(bytes)); }
  FakeSlot& description(std::string_view text) { return line("description " + std::string(text)); }
  FakeSlot& description_bytes(std::string_view bytes) { return line("description_hex " + hex(bytes)); }
  FakeSlot& flags(unsigned long word) { return line("flags " + num(word)); }
  FakeSlot& slot_info_rv(FakeRv rv) { return line("slot_info " + num(rv)); }
  FakeSlot& token_info_rv(FakeRv rv) { return line("token_info " + num(rv)); }
  FakeSlot& open_session_rv(FakeRv rv) { return line("open_session " + num(rv)); }
  FakeSlot& find_rv(FakeRv rv) { return line("find " + num(rv)); }
  FakeSlot& attributes_rv(FakeRv rv) { return line("attributes " + num(rv)); }
  FakeSlot& sign_rv(FakeRv rv) { return line("sign " + num(rv)); }
  FakeSlot& login_rv(FakeRv rv) { return line("login " + num(rv)); }
  FakeSlot& pin(std::string_view text) { return line("pin " + std::string(text)); }
  FakeSlot& logged_in(bool on) { return line(std::string("logged_in ") + (on ? "1" : "0")); }
  // ckaid: nullopt for an object without CKA_ID.
  FakeSlot& cert_file(std::optional<std::string_view> ckaid, const std::filesystem::path& der,
                      std::string_view label = {}) {
    return line("cert " + id(ckaid) + " " + der.string() + (label.empty() ? "" : " " + std::string(label)));
  }
  FakeSlot& cert_bytes(std::optional<std::string_view> ckaid, std::string_view der, std::string_view label = {}) {
    return line("cert_hex " + id(ckaid) + " " + hex(der) + (label.empty() ? "" : " " + std::string(label)));
  }
  FakeSlot& cert_bytes(std::optional<std::string_view> ckaid, const std::vector<std::uint8_t>& der,
                       std::string_view label = {}) {
    return cert_bytes(ckaid, std::string_view(reinterpret_cast<const char*>(der.data()), der.size()), label);
  }
  FakeSlot& rsa_key(std::string_view ckaid, const std::filesystem::path& pem = {}, std::string_view label = {}) {
    return key("rsa", ckaid, pem, label);
  }
  FakeSlot& ec_key(std::string_view ckaid, const std::filesystem::path& pem = {}, std::string_view label = {}) {
    return key("ec", ckaid, pem, label);
  }
  FakeSlot& signature(std::string_view bytes) { return line("signature " + hex(bytes)); }

  std::string text() const;

  // Bytes as lowercase hex (for the *_bytes setters and CKA_IDs).
  static std::string hex(std::string_view bytes);
  static std::string num(unsigned long v);

 private:
  FakeSlot& line(std::string l) {
    lines_.push_back(std::move(l));
    return *this;
  }
  FakeSlot& key(std::string_view type, std::string_view ckaid, const std::filesystem::path& pem,
                std::string_view label) {
    return line("key " + hex(ckaid) + " " + std::string(type) + " " + (pem.empty() ? "-" : pem.string()) +
                (label.empty() ? "" : " " + std::string(label)));
  }
  static std::string id(std::optional<std::string_view> ckaid) { return ckaid ? hex(*ckaid) : "-"; }

  std::uint64_t id_;
  std::vector<std::string> lines_;
};

enum class FakeInterface { V3, V2, None };

class FakePkcs11Config {
 public:
  FakePkcs11Config& log(const std::filesystem::path& p) { return line("log " + p.string()); }
  FakePkcs11Config& initialize_null(FakeRv rv) { return line("initialize null " + FakeSlot::num(rv)); }
  FakePkcs11Config& initialize_flags(unsigned long word, FakeRv rv) {
    return line("initialize flags " + FakeSlot::num(word) + " " + FakeSlot::num(rv));
  }
  FakePkcs11Config& initialize_args(FakeRv rv) { return line("initialize args " + FakeSlot::num(rv)); }
  FakePkcs11Config& initialize_already(bool on) { return line(std::string("initialize already ") + (on ? "1" : "0")); }
  FakePkcs11Config& function_list_rv(FakeRv rv) { return line("function_list " + FakeSlot::num(rv)); }
  FakePkcs11Config& function_list_null() { return line("function_list null"); }
  FakePkcs11Config& null_function(std::string_view name) { return line("null_function " + std::string(name)); }
  FakePkcs11Config& interface(FakeInterface i) {
    return line(std::string("interface ") + (i == FakeInterface::V3 ? "3" : i == FakeInterface::V2 ? "2" : "none"));
  }
  FakePkcs11Config& interface_fail(FakeRv rv) { return line("interface fail " + FakeSlot::num(rv)); }
  FakePkcs11Config& call_sleep(std::string_view fn, unsigned long ms) {
    return line("call " + std::string(fn) + " sleep " + std::to_string(ms));
  }
  FakePkcs11Config& call_abort(std::string_view fn) { return line("call " + std::string(fn) + " abort"); }
  FakePkcs11Config& call_segv(std::string_view fn) { return line("call " + std::string(fn) + " segv"); }
  FakePkcs11Config& call_exit(std::string_view fn, int code) {
    return line("call " + std::string(fn) + " exit " + std::to_string(code));
  }
  FakePkcs11Config& call_rv(std::string_view fn, FakeRv rv) {
    return line("call " + std::string(fn) + " rv " + FakeSlot::num(rv));
  }
  FakePkcs11Config& find_batch(unsigned long n) { return line("find_batch " + std::to_string(n)); }
  // A raw line of the control format, for what the setters do not cover.
  FakePkcs11Config& raw(std::string_view l) { return line(std::string(l)); }

  // Adds a slot (listed in the order added); the reference stays valid.
  FakeSlot& slot(std::uint64_t id) { return slots_.emplace_back(id); }

  std::string text() const;
  // Writes the control file (parents created).
  void write(const std::filesystem::path& p) const;

 private:
  FakePkcs11Config& line(std::string l) {
    lines_.push_back(std::move(l));
    return *this;
  }
  std::vector<std::string> lines_;
  std::deque<FakeSlot> slots_;
};

// The lines of a "log" file, without their line feeds.
std::vector<std::string> read_fake_pkcs11_log(const std::filesystem::path& p);

}  // namespace ravlek::test
