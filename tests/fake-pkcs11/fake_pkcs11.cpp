// A PKCS#11 module of the tests whose every answer comes from a control file,
// for the token states that SoftHSM2 cannot produce (refused initialisation
// arguments, tokens that vanish or move, PIN warning flags, padded or broken
// token texts, hangs and crashes inside a call). The control format is
// documented with its C++ writer in tests/support/include/ravlek/test/fake_pkcs11.hpp.
//
// The file is read again at every call, so a test may change the module's
// behaviour between two calls of a process that keeps the module loaded.
#include <dlfcn.h>
#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <p11-kit/pkcs11.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// ---------------------------------------------------------------- control file

struct Object {
  // A new object starts as a certificate; the "key" setting in load_config switches it to
  // CKO_PRIVATE_KEY. Every class other than the certificate gets the private key attributes in
  // attributes_of.
  CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
  // Unset means the object has no CKA_ID at all, which is what "-" on a certificate line gives. A
  // search or a read for CKA_ID then finds nothing, unlike an id that is present but empty.
  std::optional<Bytes> id;
  Bytes value;      // certificate DER
  // A single word of the control line, since the certificate and key settings take it from the
  // split words. Left out, it becomes an empty CKA_LABEL that is still present on the object.
  std::string label;
  bool rsa = true;  // private keys
  std::string pem;  // private key file; empty: no real signing
};

// One reader and the token in it, as the control file describes them at this call. Because the
// configuration is rebuilt for each call, nothing that must last between calls may be kept here;
// sessions and logins live in the globals further down.
struct Slot {
  // Sessions remember this id and not the slot's position, so a slot is found again by id after
  // the control file has changed.
  CK_SLOT_ID id = 0;
  Bytes description;
  // With false the slot stays in the unfiltered slot list, but C_GetTokenInfo and C_OpenSession
  // answer CKR_TOKEN_NOT_PRESENT and C_Login answers CKR_DEVICE_REMOVED.
  bool present = true;
  // Raw bytes of any length and content; pad_copy cuts or blank-pads them to the fixed field
  // widths when they are reported.
  Bytes label, manufacturer, model, serial;
  // The default is a token ready for use that wants a login. A "flags" line replaces this whole
  // value and does not add to it.
  CK_FLAGS flags = CKF_TOKEN_INITIALIZED | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_RNG;
  // Forced answers for the matching calls on this slot. CKR_OK means the call does its normal
  // work; any other value is returned after the handle, slot and argument checks that stand before
  // it in each entry point.
  CK_RV slot_info = CKR_OK, token_info = CKR_OK, open_session = CKR_OK, find = CKR_OK, attributes = CKR_OK,
        sign = CKR_OK;
  // When set, this is the answer to C_Login whatever PIN is given, so it takes precedence over
  // pin. Setting it to CKR_OK makes the login succeed with any PIN.
  std::optional<CK_RV> login;
  // The PIN that C_Login compares with when login is unset. With neither of the two set, any PIN
  // is accepted.
  std::optional<std::string> pin;
  bool logged_in = false;  // a login kept from before this process

  // The answer of C_Sign for keys without a PEM file. Its size also becomes the length reported to
  // a caller that asks how large the buffer must be.
  std::optional<Bytes> signature;
  std::vector<Object> objects;
};

// One action from a "call" line. The meaning of arg depends on what: milliseconds for sleep, the
// exit status for exit, the return value for rv; abort and segv leave it at 0.
struct CallAction {
  std::string what;  // sleep, abort, segv, exit, rv
  unsigned long long arg = 0;
};

// The whole control file in parsed form. The defaults describe a module that initialises normally,
// offers the version 3 interface and has no slots, which is also what a missing control file
// gives.
struct Config {
  std::string error;  // a broken control file: every call fails
  std::string log;
  // The answer to C_Initialize with a null argument. Calls that pass an argument structure use
  // init_flags and init_args instead.
  CK_RV init_null = CKR_OK;
  // Keyed by the complete flags value, not by single bits: an entry for 0x2 does not apply to a
  // call with flags 0x3, which falls back to init_args.
  std::map<CK_FLAGS, CK_RV> init_flags;
  CK_RV init_args = CKR_OK;
  // With true, a repeated C_Initialize gets CKR_CRYPTOKI_ALREADY_INITIALIZED. With false it is
  // accepted again.
  bool init_already = true;
  CK_RV function_list = CKR_OK;
  bool function_list_null = false;
  // Names of entries to leave null in the function lists, spelled as the functions are, for
  // example C_Login. The functions stay exported; only the list entry changes.
  std::set<std::string> null_functions;
  // One of "3", "2", "none" or "fail". It decides which function list the interface calls offer,
  // or whether they refuse.
  std::string interface_mode = "3";
  CK_RV interface_rv = CKR_OK;
  // A multimap, so one function can have several actions. Entries with the same key keep the order
  // of the control file, which makes "sleep, then answer with an error" possible.
  std::multimap<std::string, CallAction> calls;
  CK_ULONG find_batch = 0;  // 0: as many handles per C_FindObjects as asked for
  std::vector<Slot> slots;
};

// The return value names that a control file may use. Other values, such as CKR_OPERATION_ACTIVE,
// have to be written as numbers, because parse_rv tries a number when the name is not here.
const std::map<std::string, CK_RV>& rv_names() {
  static const std::map<std::string, CK_RV> names = {
      {"CKR_OK", CKR_OK},
      {"CKR_CANCEL", CKR_CANCEL},
      {"CKR_HOST_MEMORY", CKR_HOST_MEMORY},
      {"CKR_SLOT_ID_INVALID", CKR_SLOT_ID_INVALID},
      {"CKR_GENERAL_ERROR", CKR_GENERAL_ERROR},
      {"CKR_FUNCTION_FAILED", CKR_FUNCTION_FAILED},
      {"CKR_ARGUMENTS_BAD", CKR_ARGUMENTS_BAD},
      {"CKR_CANT_LOCK", CKR_CANT_LOCK},
      {"CKR_ATTRIBUTE_TYPE_INVALID", CKR_ATTRIBUTE_TYPE_INVALID},
      {"CKR_DEVICE_ERROR", CKR_DEVICE_ERROR},
      {"CKR_DEVICE_MEMORY", CKR_DEVICE_MEMORY},
      {"CKR_DEVICE_REMOVED", CKR_DEVICE_REMOVED},
      {"CKR_FUNCTION_NOT_SUPPORTED", CKR_FUNCTION_NOT_SUPPORTED},
      {"CKR_KEY_HANDLE_INVALID", CKR_KEY_HANDLE_INVALID},
      {"CKR_MECHANISM_INVALID", CKR_MECHANISM_INVALID},
      {"CKR_OBJECT_HANDLE_INVALID", CKR_OBJECT_HANDLE_INVALID},
      {"CKR_PIN_INCORRECT", CKR_PIN_INCORRECT},
      {"CKR_PIN_INVALID", CKR_PIN_INVALID},
      {"CKR_PIN_LEN_RANGE", CKR_PIN_LEN_RANGE},
      {"CKR_PIN_EXPIRED", CKR_PIN_EXPIRED},
      {"CKR_PIN_LOCKED", CKR_PIN_LOCKED},
      {"CKR_SESSION_HANDLE_INVALID", CKR_SESSION_HANDLE_INVALID},
      {"CKR_TOKEN_NOT_PRESENT", CKR_TOKEN_NOT_PRESENT},
      {"CKR_TOKEN_NOT_RECOGNIZED", CKR_TOKEN_NOT_RECOGNIZED},
      {"CKR_USER_ALREADY_LOGGED_IN", CKR_USER_ALREADY_LOGGED_IN},
      {"CKR_USER_NOT_LOGGED_IN", CKR_USER_NOT_LOGGED_IN},
      {"CKR_BUFFER_TOO_SMALL", CKR_BUFFER_TOO_SMALL},
      {"CKR_CRYPTOKI_NOT_INITIALIZED", CKR_CRYPTOKI_NOT_INITIALIZED},
      {"CKR_CRYPTOKI_ALREADY_INITIALIZED", CKR_CRYPTOKI_ALREADY_INITIALIZED},
  };
  return names;
}

// The token flag names accepted by parse_flags. A bit without a name here can still be set by
// number.
const std::map<std::string, CK_FLAGS>& flag_names() {
  static const std::map<std::string, CK_FLAGS> names = {
      {"CKF_RNG", CKF_RNG},
      {"CKF_WRITE_PROTECTED", CKF_WRITE_PROTECTED},
      {"CKF_LOGIN_REQUIRED", CKF_LOGIN_REQUIRED},
      {"CKF_USER_PIN_INITIALIZED", CKF_USER_PIN_INITIALIZED},
      {"CKF_PROTECTED_AUTHENTICATION_PATH", CKF_PROTECTED_AUTHENTICATION_PATH},
      {"CKF_TOKEN_INITIALIZED", CKF_TOKEN_INITIALIZED},
      {"CKF_USER_PIN_COUNT_LOW", CKF_USER_PIN_COUNT_LOW},
      {"CKF_USER_PIN_FINAL_TRY", CKF_USER_PIN_FINAL_TRY},
      {"CKF_USER_PIN_LOCKED", CKF_USER_PIN_LOCKED},
      {"CKF_USER_PIN_TO_BE_CHANGED", CKF_USER_PIN_TO_BE_CHANGED},
      {"CKF_SO_PIN_COUNT_LOW", CKF_SO_PIN_COUNT_LOW},
      {"CKF_SO_PIN_FINAL_TRY", CKF_SO_PIN_FINAL_TRY},
      {"CKF_SO_PIN_LOCKED", CKF_SO_PIN_LOCKED},
  };
  return names;
}

// Accepts a whole string as one unsigned number. Base 0 lets the prefix choose the base: "16" and
// "0x10" both give 16, and "010" gives 8. The result in out only counts when true is returned.
bool parse_number(const std::string& s, unsigned long long& out) {
  if (s.empty()) return false;
  char* end = nullptr;
  // strtoull reports overflow only through errno and leaves it alone on success, so a value left
  // by an earlier call has to be cleared first.
  errno = 0;
  out = std::strtoull(s.c_str(), &end, 0);
  // The end check refuses trailing text such as "12ab". The minus sign needs its own check because
  // strtoull accepts "-1" and wraps it round to the largest value.
  return errno == 0 && end && *end == '\0' && s[0] != '-';
}

// Tries the name table first and then a number, so "CKR_DEVICE_ERROR" and "0x30" give the same
// value. On failure out keeps its old value.
bool parse_rv(const std::string& s, CK_RV& out) {
  auto it = rv_names().find(s);
  if (it != rv_names().end()) {
    out = it->second;
    return true;
  }
  unsigned long long n;
  if (!parse_number(s, n)) return false;
  out = static_cast<CK_RV>(n);
  return true;
}

// Combines names and numbers separated by '|', with no blanks between them: "CKF_RNG|0x4" sets
// both. An empty string gives no flags and succeeds, while an empty part in the middle, as in
// "CKF_RNG||0x4", fails as neither a name nor a number.
bool parse_flags(const std::string& s, CK_FLAGS& out) {
  out = 0;
  std::stringstream ss(s);
  std::string part;
  while (std::getline(ss, part, '|')) {
    auto it = flag_names().find(part);
    unsigned long long n;
    if (it != flag_names().end()) {
      out |= it->second;
    } else if (parse_number(part, n)) {
      out |= static_cast<CK_FLAGS>(n);
    } else {
      return false;
    }
  }
  return true;
}

// Reads two digits per byte in either case, so "0aFF" becomes the bytes 10 and 255. An odd length
// or a foreign character fails, and out may then hold the bytes read so far. An empty string is
// valid and gives no bytes.
bool parse_hex(const std::string& s, Bytes& out) {
  out.clear();
  if (s.size() % 2) return false;
  for (std::size_t i = 0; i < s.size(); i += 2) {
    unsigned v = 0;
    for (int k = 0; k < 2; ++k) {
      char c = s[i + k];
      // The first digit moves to the high half when the second one comes in: for "a5", v is 10,
      // then 160, then 165.
      v <<= 4;
      if (c >= '0' && c <= '9') v |= c - '0';
      else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
      else return false;
    }
    out.push_back(static_cast<unsigned char>(v));
  }
  return true;
}

// Relative paths are resolved against the working directory of the process that loaded the module,
// not against the control file's directory.
bool read_whole_file(const std::string& path, Bytes& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// Copies the bytes as they are, without a terminating zero, since the PKCS#11 text fields have
// none.
Bytes text_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The path of this very library file, for the control file beside it.
std::string own_path() {
  // The address of this function lies in the module, so dladdr reports the file it was loaded from
  // and not the program using it.
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&own_path), &info) && info.dli_fname) return info.dli_fname;
  return {};
}

// The environment variable comes first, and an empty one counts as unset. Otherwise ".conf" is
// added to the library's full name, so copies of the module under different names each have their
// own settings.
std::string control_file_path() {
  if (const char* env = std::getenv("RAVLEK_FAKE_PKCS11_CONFIG"); env && *env) return env;
  std::string beside = own_path();
  if (!beside.empty()) beside += ".conf";
  return beside;
}

// Parses the control file line by line. Settings before the first "slot" line concern the whole
// module; slot settings apply to the most recent "slot" line. An error does not stop the parsing
// but is kept in cfg.error, which Call checks before it does anything else.
Config load_config() {
  Config cfg;
  const std::string path = control_file_path();
  std::ifstream in(path);
  if (!in) return cfg;  // no control file: a module with no slots
  std::string line;
  int lineno = 0;
  // The slot that the following lines fill in; null until the first "slot" line.
  Slot* slot = nullptr;
  auto fail = [&](const std::string& why) {
    // Only the first problem is kept, since later ones may merely follow from it. The text has the
    // form path:line: reason.
    if (cfg.error.empty()) cfg.error = path + ":" + std::to_string(lineno) + ": " + why;
  };
  while (std::getline(in, line)) {
    ++lineno;
    // Accepts files with CRLF line ends; otherwise the '\r' would become part of the values taken
    // from the whole rest of the line.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::size_t start = line.find_first_not_of(" \t");
    // '#' starts a comment only as the first visible character of a line. In "label Card #1" it
    // belongs to the label.
    if (start == std::string::npos || line[start] == '#') continue;
    line = line.substr(start);
    // The key ends at the first space, and a tab does not end it. Everything after that one space
    // is kept in rest, further blanks included, so a label or a PIN may begin or end with blanks.
    // Settings that take single values use words instead.
    std::size_t sp = line.find(' ');
    const std::string key = line.substr(0, sp);
    const std::string rest = sp == std::string::npos ? "" : line.substr(sp + 1);
    std::vector<std::string> words;
    {
      std::stringstream ss(rest);
      std::string w;
      while (ss >> w) words.push_back(w);
    }
    // A missing word reads as an empty string, so the branches need no length checks; the number
    // and return value parsers then refuse it.
    auto word = [&](std::size_t i) { return i < words.size() ? words[i] : std::string(); };
    // Guards each setting that writes through slot. On false the error is already recorded and the
    // caller must not touch slot.
    auto need_slot = [&]() {
      if (!slot) fail("'" + key + "' before any 'slot' line");
      return slot != nullptr;
    };
    auto rv_of = [&](const std::string& s, CK_RV& out) {
      if (!parse_rv(s, out)) fail("bad return value '" + s + "'");
    };
    unsigned long long n = 0;
    CK_RV rv = CKR_OK;
    Bytes hex;

    if (key == "log") {
      cfg.log = rest;
    } else if (key == "initialize") {
      if (word(0) == "null") {
        rv_of(word(1), cfg.init_null);
      } else if (word(0) == "flags" && parse_number(word(1), n)) {
        rv_of(word(2), rv);
        cfg.init_flags[static_cast<CK_FLAGS>(n)] = rv;
      } else if (word(0) == "args") {
        rv_of(word(1), cfg.init_args);
      } else if (word(0) == "already") {
        // Everything except "0" counts as on. The present and logged_in settings follow the same
        // rule.
        cfg.init_already = word(1) != "0";
      } else {
        fail("bad initialize line");
      }
    } else if (key == "find_batch") {
      // Zero is refused because the field uses it for "no limit", which is had by leaving the line
      // out.
      if (!parse_number(word(0), n) || n == 0) fail("bad find_batch line");
      cfg.find_batch = static_cast<CK_ULONG>(n);
    } else if (key == "function_list") {
      if (word(0) == "null") cfg.function_list_null = true;
      else rv_of(word(0), cfg.function_list);
    } else if (key == "null_function") {
      cfg.null_functions.insert(word(0));
    } else if (key == "interface") {
      cfg.interface_mode = word(0);
      if (word(0) == "fail") rv_of(word(1), cfg.interface_rv);
      else if (word(0) != "2" && word(0) != "3" && word(0) != "none") fail("bad interface line");
    } else if (key == "call") {
      // The function name, the first word, is not checked against the known entry points; an
      // action for a name that is never called simply has no effect. The second word chooses the
      // action.
      CallAction a;
      a.what = word(1);
      if (a.what == "sleep" || a.what == "exit") {
        if (!parse_number(word(2), a.arg)) fail("bad number in call line");
      } else if (a.what == "rv") {
        // The value goes through rv because rv_of writes a CK_RV, while arg has the wider type
        // shared by all actions.
        rv_of(word(2), rv);
        a.arg = rv;
      } else if (a.what != "abort" && a.what != "segv") {
        fail("bad call action '" + a.what + "'");
      }
      cfg.calls.emplace(word(0), a);
    } else if (key == "slot") {
      if (!parse_number(word(0), n)) fail("bad slot id");
      // Growing the vector may move the slots stored so far, so the pointer is taken afresh from
      // the new last element and no older one is kept.
      cfg.slots.emplace_back();
      slot = &cfg.slots.back();
      slot->id = static_cast<CK_SLOT_ID>(n);
      // Default texts carry the id so that several slots can be told apart: "slot 3" gives "Ravlek
      // Fake Reader 3", "Fake Token 3" and "FAKE3". Later lines overwrite them.
      slot->description = text_bytes("Ravlek Fake Reader " + std::to_string(n));
      slot->label = text_bytes("Fake Token " + std::to_string(n));
      slot->manufacturer = text_bytes("Ravlek Fake");
      slot->model = text_bytes("Fake v1");
      slot->serial = text_bytes("FAKE" + std::to_string(n));
    } else if (key == "description" || key == "label" || key == "manufacturer" || key == "model" ||
               key == "serial") {
      // The continue only skips this line; the recorded error makes the calls built on Call fail.
      if (!need_slot()) continue;
      Bytes* field = key == "description"    ? &slot->description
                     : key == "label"        ? &slot->label
                     : key == "manufacturer" ? &slot->manufacturer
                     : key == "model"        ? &slot->model
                                             : &slot->serial;
      *field = text_bytes(rest);
    } else if (key == "description_hex" || key == "label_hex" || key == "manufacturer_hex" ||
               key == "model_hex" || key == "serial_hex") {
      if (!need_slot()) continue;
      // The hex forms exist beside the plain ones for bytes that a text line cannot carry, such as
      // a line feed or invalid UTF-8.
      if (!parse_hex(word(0), hex)) fail("bad hex");
      Bytes* field = key == "description_hex"    ? &slot->description
                     : key == "label_hex"        ? &slot->label
                     : key == "manufacturer_hex" ? &slot->manufacturer
                     : key == "model_hex"        ? &slot->model
                                                 : &slot->serial;
      *field = hex;
    } else if (key == "present") {
      if (need_slot()) slot->present = word(0) != "0";
    } else if (key == "flags") {
      if (need_slot() && !parse_flags(word(0), slot->flags)) fail("bad flags");
    } else if (key == "slot_info" || key == "token_info" || key == "open_session" || key == "find" ||
               key == "attributes" || key == "sign") {
      if (!need_slot()) continue;
      CK_RV* field = key == "slot_info"      ? &slot->slot_info
                     : key == "token_info"   ? &slot->token_info
                     : key == "open_session" ? &slot->open_session
                     : key == "find"         ? &slot->find
                     : key == "attributes"   ? &slot->attributes
                                             : &slot->sign;
      rv_of(word(0), *field);
    } else if (key == "login") {
      if (!need_slot()) continue;
      // Read into rv first, because login is an optional and must stay unset unless this line is
      // there.
      rv_of(word(0), rv);
      slot->login = rv;
    } else if (key == "pin") {
      if (need_slot()) slot->pin = rest;
    } else if (key == "logged_in") {
      if (need_slot()) slot->logged_in = word(0) != "0";
    } else if (key == "signature") {
      if (!need_slot()) continue;
      if (!parse_hex(word(0), hex)) fail("bad hex");
      slot->signature = hex;
    } else if (key == "cert" || key == "cert_hex") {
      if (!need_slot()) continue;
      // The words are: id or "-", then the certificate as a file or as hex, then a label. The hex
      // form can hold any bytes, since nothing here checks that the value is a real certificate.
      Object o;
      o.cls = CKO_CERTIFICATE;
      if (word(0) != "-") {
        if (!parse_hex(word(0), hex)) fail("bad CKA_ID hex");
        o.id = hex;
      }
      if (key == "cert") {
        if (!read_whole_file(word(1), o.value)) fail("cannot read " + word(1));
      } else if (!parse_hex(word(1), o.value)) {
        fail("bad certificate hex");
      }
      o.label = word(2);
      slot->objects.push_back(o);
    } else if (key == "key") {
      if (!need_slot()) continue;
      // The words are: id, rsa or ec, PEM file or "-", label. So "key 01 rsa - signer" is an RSA
      // key without a file, whose C_Sign gives the slot's fixed signature or filler bytes.
      Object o;
      o.cls = CKO_PRIVATE_KEY;
      if (!parse_hex(word(0), hex)) fail("bad CKA_ID hex");
      o.id = hex;
      if (word(1) != "rsa" && word(1) != "ec") fail("key type must be rsa or ec");
      o.rsa = word(1) == "rsa";
      if (word(2) != "-") o.pem = word(2);
      o.label = word(3);
      slot->objects.push_back(o);
    } else {
      fail("unknown setting '" + key + "'");
    }
  }
  return cfg;
}

// ---------------------------------------------------------------- module state

struct Session {
  // The slot's id. Pointers into a Config must not be stored in a session, as each call has its
  // own Config that dies with the call.
  CK_SLOT_ID slot;
  // Handles matched by C_FindObjectsInit and not yet handed out. The list is a snapshot: a control
  // file changed during the search does not alter it.
  std::vector<CK_OBJECT_HANDLE> found;
  // True between C_FindObjectsInit and C_FindObjectsFinal, even after the last handle has been
  // handed out.
  bool finding = false;
  // Looked up again in C_Sign, because the object may have left the control file since C_SignInit.
  CK_OBJECT_HANDLE sign_key = 0;
  CK_MECHANISM_TYPE sign_mech = 0;
  // Set by C_SignInit and cleared when C_Sign succeeds or fails, but not by a length query or a
  // buffer that is too small.
  bool signing = false;
};

// Guards the state below and the building of the function lists. Call holds it from its
// constructor to the end of the entry point.
std::mutex g_mutex;
bool g_initialized = false;
std::map<CK_SESSION_HANDLE, Session> g_sessions;
// Counts on across C_Finalize, so a handle from before a restart of the module does not match a
// new session.
CK_SESSION_HANDLE g_next_session = 1;
// Logins belong to the slot and not to a session: one C_Login opens the private keys to all
// sessions on that slot.
std::set<CK_SLOT_ID> g_logged_in;

// Adds one line to the log, or does nothing without a log path. Failure to open the file is
// ignored, so that logging does not change a call's answer.
void log_line(const Config& cfg, const std::string& text) {
  if (cfg.log.empty()) return;
  // The file is opened for each line and the line is written at once, with nothing buffered, so a
  // line logged before a crash or an _exit is kept. O_APPEND puts the lines of several processes
  // after each other in the same file.
  int fd = ::open(cfg.log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::string line = text + "\n";
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

// Logs return values as numbers, as not all of them have a name in rv_names: CKR_PIN_INCORRECT
// appears as 0xa0.
std::string hex_rv(CK_RV rv) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%lx", static_cast<unsigned long>(rv));
  return buf;
}

// Runs the "call" actions of one function: sleep, crash, exit, or a forced
// answer. Returns the forced answer when there is one.
std::optional<CK_RV> run_call_actions(const Config& cfg, const char* name) {
  // Entries come in control file order. "sleep 500" followed by "rv CKR_DEVICE_REMOVED" waits half
  // a second and then forces the answer; of several rv entries the last one wins.
  auto range = cfg.calls.equal_range(name);
  std::optional<CK_RV> forced;
  for (auto it = range.first; it != range.second; ++it) {
    const CallAction& a = it->second;
    if (a.what == "sleep") {
      // Logged before the wait, so a test can see from the log that the call has been entered
      // while it still hangs. The ending actions are logged first for a similar reason: nothing
      // runs after them.
      log_line(cfg, std::string(name) + " sleep " + std::to_string(a.arg));
      std::this_thread::sleep_for(std::chrono::milliseconds(a.arg));
    } else if (a.what == "abort") {
      log_line(cfg, std::string(name) + " abort");
      std::abort();
    } else if (a.what == "segv") {
      log_line(cfg, std::string(name) + " segv");
      // A real signal death even under a sanitizer's own SIGSEGV handler.
      ::signal(SIGSEGV, SIG_DFL);
      ::raise(SIGSEGV);
    } else if (a.what == "exit") {
      log_line(cfg, std::string(name) + " exit " + std::to_string(a.arg));
      ::_exit(static_cast<int>(a.arg));
    } else if (a.what == "rv") {
      forced = static_cast<CK_RV>(a.arg);
    }
  }
  return forced;
}

// Everything a call does first: load the control file, run its actions, and
// take the module lock. `pre` is set when the call must answer at once.
struct Call {
  // Pointers from slot() and object_of point into this copy and are valid only while the Call
  // lives.
  Config cfg;
  // Declared after cfg and so released before cfg is destroyed. It stays without a mutex when the
  // control file is broken.
  std::unique_lock<std::mutex> lock;
  std::optional<CK_RV> pre;
  const char* name;

  // Entry points create this first and return *pre if it is set. needs_init is false for
  // C_Initialize alone, since the other users of Call require an initialised module.
  explicit Call(const char* fn, bool needs_init = true) : cfg(load_config()), name(fn) {
    if (!cfg.error.empty()) {
      std::fprintf(stderr, "fake-pkcs11: %s\n", cfg.error.c_str());
      pre = CKR_GENERAL_ERROR;
      return;
    }
    // The actions run before the lock is taken, so a call that sleeps does not hold up calls from
    // other threads.
    pre = run_call_actions(cfg, fn);
    lock = std::unique_lock<std::mutex>(g_mutex);
    // A forced answer takes precedence over the initialisation check, so a test can dictate the
    // result even for a module that is not initialised.
    if (!pre && needs_init && !g_initialized) pre = CKR_CRYPTOKI_NOT_INITIALIZED;
    if (pre) log_line(cfg, std::string(fn) + " -> " + hex_rv(*pre));
  }
  // Logs the answer and passes it through, for use in return statements. The lock is still held
  // here, so the answers of concurrent threads in this process are logged in the order the calls
  // held the lock.
  CK_RV done(CK_RV rv, const std::string& detail = {}) {
    log_line(cfg, std::string(name) + (detail.empty() ? "" : " " + detail) + " -> " + hex_rv(rv));
    return rv;
  }
  // Returns the first slot with this id, or null when the control file no longer has one. Callers
  // must handle null even for the slot of an open session.
  const Slot* slot(CK_SLOT_ID id) const {
    for (const Slot& s : cfg.slots)
      if (s.id == id) return &s;
    return nullptr;
  }
};

// Fills a fixed PKCS#11 text field: blanks to the full width and no terminating zero. A 12-byte
// label in a 32-byte field is followed by 20 blanks; a longer text is cut at the width, possibly
// inside a multi-byte character.
void pad_copy(unsigned char* dst, std::size_t width, const Bytes& src) {
  std::memset(dst, ' ', width);
  // An empty text has no buffer: memcpy from a null pointer is undefined.
  if (!src.empty()) std::memcpy(dst, src.data(), std::min(width, src.size()));
}

// Object handles are stable for a given control file: slot position and
// object position.
CK_OBJECT_HANDLE handle_of(std::size_t slot_pos, std::size_t obj_pos) {
  // The first object of the first slot is 1001 and the third object of the second slot is 2003.
  // Adding 1 to both positions keeps the result away from 0, the invalid handle. The numbers are
  // distinct up to 1000 objects per slot.
  return static_cast<CK_OBJECT_HANDLE>((slot_pos + 1) * 1000 + obj_pos + 1);
}

// Finds a handle within the given slot only, so a handle from another slot gives null. Inserting
// or removing objects or slots in the control file shifts the positions and with them the meaning
// of handles already given out.
const Object* object_of(const Config& cfg, CK_SLOT_ID slot, CK_OBJECT_HANDLE h) {
  for (std::size_t s = 0; s < cfg.slots.size(); ++s) {
    if (cfg.slots[s].id != slot) continue;
    for (std::size_t o = 0; o < cfg.slots[s].objects.size(); ++o)
      if (handle_of(s, o) == h) return &cfg.slots[s].objects[o];
  }
  return nullptr;
}

// PKCS#11 passes numeric attributes as a CK_ULONG in the machine's own size and byte order, so the
// bytes are copied unchanged.
Bytes ulong_bytes(CK_ULONG v) {
  Bytes b(sizeof v);
  std::memcpy(b.data(), &v, sizeof v);
  return b;
}

// Frees the key on every way out of a function. Both this and a copy would free the same key, so
// it is passed by reference only.
struct EvpKey {
  EVP_PKEY* key = nullptr;
  ~EvpKey() { EVP_PKEY_free(key); }
};

// Expects an empty k, as an older key in it would be overwritten without being freed. An empty
// path, an unreadable file and a file without a usable key all give false, and callers then use
// defaults or fail the signature.
bool load_pem_key(const std::string& path, EvpKey& k) {
  if (path.empty()) return false;
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return false;
  // Without a callback or a passphrase OpenSSL asks for one on the terminal if the key is
  // encrypted, so test keys should be stored unencrypted.
  k.key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  return k.key != nullptr;
}

// The CKA_EC_PARAMS value for EC keys when no curve can be read from a key file.
const Bytes P256_OID_DER = {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};

// The attributes an object shows; what is not here is "not on this object".
std::map<CK_ATTRIBUTE_TYPE, Bytes> attributes_of(const Object& o) {
  std::map<CK_ATTRIBUTE_TYPE, Bytes> a;
  a[CKA_CLASS] = ulong_bytes(o.cls);
  a[CKA_TOKEN] = {CK_TRUE};
  a[CKA_LABEL] = text_bytes(o.label);
  if (o.id) a[CKA_ID] = *o.id;
  if (o.cls == CKO_CERTIFICATE) {
    a[CKA_CERTIFICATE_TYPE] = ulong_bytes(CKC_X_509);
    a[CKA_VALUE] = o.value;
    a[CKA_PRIVATE] = {CK_FALSE};
  } else {
    a[CKA_PRIVATE] = {CK_TRUE};
    a[CKA_SIGN] = {CK_TRUE};
    a[CKA_SENSITIVE] = {CK_TRUE};
    a[CKA_ALWAYS_SENSITIVE] = {CK_TRUE};
    a[CKA_NEVER_EXTRACTABLE] = {CK_TRUE};
    a[CKA_EXTRACTABLE] = {CK_FALSE};
    a[CKA_LOCAL] = {CK_TRUE};
    a[CKA_DECRYPT] = {CK_FALSE};
    a[CKA_UNWRAP] = {CK_FALSE};
    a[CKA_DERIVE] = {CK_FALSE};
    a[CKA_ALWAYS_AUTHENTICATE] = {CK_FALSE};
    a[CKA_KEY_TYPE] = ulong_bytes(o.rsa ? CKK_RSA : CKK_EC);
    EvpKey k;
    bool have = load_pem_key(o.pem, k);
    if (o.rsa) {
      // The default of 2048 bits matches the 256 bytes that signature_length assumes for an RSA
      // key without a file.
      a[CKA_MODULUS_BITS] = ulong_bytes(have ? static_cast<CK_ULONG>(EVP_PKEY_get_bits(k.key)) : 2048);
    } else {
      Bytes params = P256_OID_DER;
      char group[80];
      // Replaces the default with the curve of the loaded key, so the parameters fit the
      // signatures real_sign makes. If any step fails, the default stays.
      if (have && EVP_PKEY_get_utf8_string_param(k.key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, nullptr)) {
        ASN1_OBJECT* oid = OBJ_txt2obj(group, 0);
        unsigned char* der = nullptr;
        // i2d_ASN1_OBJECT allocates the output itself because der is null on entry, so it has to
        // be released with OPENSSL_free. Both frees below accept null, which covers an unknown
        // curve name.
        int n = oid ? i2d_ASN1_OBJECT(oid, &der) : -1;
        if (n > 0) params.assign(der, der + n);
        OPENSSL_free(der);
        ASN1_OBJECT_free(oid);
      }
      a[CKA_EC_PARAMS] = params;
    }
  }
  return a;
}

// Private keys show only while their slot is logged in; other objects show at all times. It reads
// g_logged_in, so the caller must hold g_mutex.
bool visible(const Object& o, CK_SLOT_ID slot) {
  return o.cls != CKO_PRIVATE_KEY || g_logged_in.count(slot) > 0;
}

// A real signature with the object's PEM key: PKCS#1 v1.5 over the given
// bytes (CKM_RSA_PKCS), or ECDSA whose DER form is turned into r||s
// (CKM_ECDSA), as a token returns them.
bool real_sign(const Object& o, const unsigned char* data, std::size_t len, Bytes& out) {
  EvpKey k;
  if (!load_pem_key(o.pem, k)) return false;
  // No digest is set on the context, so the caller's bytes are signed as they stand. For RSA the
  // caller therefore has to supply the finished DigestInfo, as CKM_RSA_PKCS expects.
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(k.key, nullptr);
  bool ok = ctx && EVP_PKEY_sign_init(ctx) == 1;
  if (ok && o.rsa) ok = EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1;
  std::size_t n = 0;
  // The first call, with no buffer, only reports the largest possible size. The DER form of an
  // ECDSA signature varies in length, so the second call may set n lower, and sig is cut to that
  // before it is parsed.
  ok = ok && EVP_PKEY_sign(ctx, nullptr, &n, data, len) == 1;
  Bytes sig(n);
  ok = ok && EVP_PKEY_sign(ctx, sig.data(), &n, data, len) == 1;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) return false;
  sig.resize(n);
  if (o.rsa) {
    out = sig;
    return true;
  }
  // d2i_ECDSA_SIG moves the pointer it is given, hence the separate variable.
  const unsigned char* p = sig.data();
  ECDSA_SIG* es = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size()));
  if (!es) return false;
  // Rounds the bits up to whole bytes: 256 bits give 32 and a 64-byte signature, 521 bits give 66
  // and a 132-byte one.
  const int width = (EVP_PKEY_get_bits(k.key) + 7) / 8;
  out.assign(2 * width, 0);
  // Pads each number with leading zeros to the full width, so s starts at a fixed offset even when
  // r is short. The numbers still belong to es, which must not be freed before this.
  BN_bn2binpad(ECDSA_SIG_get0_r(es), out.data(), width);
  BN_bn2binpad(ECDSA_SIG_get0_s(es), out.data() + width, width);
  ECDSA_SIG_free(es);
  return true;
}

// The size C_Sign reports and requires. With a key file it comes from the key and agrees with what
// real_sign writes; without one it is the size of the configured signature, or else 256 bytes for
// RSA and 64 for EC.
std::size_t signature_length(const Slot& s, const Object& o) {
  EvpKey k;
  if (load_pem_key(o.pem, k)) {
    if (o.rsa) return static_cast<std::size_t>(EVP_PKEY_get_size(k.key));
    return 2 * static_cast<std::size_t>((EVP_PKEY_get_bits(k.key) + 7) / 8);
  }
  return s.signature ? s.signature->size() : (o.rsa ? 256 : 64);
}

// Static storage, because callers keep the pointer from C_GetFunctionList and use it long after
// that call has returned.
CK_FUNCTION_LIST g_list;

struct FunctionList30 {
  // Must stay the first member: callers get a pointer to the whole structure and read the version
  // and the older functions from its start.
  CK_FUNCTION_LIST base;
  void* v3[24];
};
FunctionList30 g_list30;

}  // namespace

// ---------------------------------------------------------------- entry points

extern "C" {

// Chooses the answer in steps: first the value configured for a null argument, for these flags or
// for arguments in general, then the pReserved check, then the check for a repeated call. Each
// later check applies only while the answer is still CKR_OK, so a configured refusal is returned
// unchanged.
CK_RV C_Initialize(CK_VOID_PTR init_args) {
  Call c("C_Initialize", false);
  if (c.pre) return *c.pre;
  std::string detail;
  CK_RV rv;
  if (!init_args) {
    detail = "NULL";
    rv = c.cfg.init_null;
  } else {
    auto* args = static_cast<CK_C_INITIALIZE_ARGS*>(init_args);
    char buf[64];
    std::snprintf(buf, sizeof buf, "flags=0x%lx", static_cast<unsigned long>(args->flags));
    detail = buf;
    auto it = c.cfg.init_flags.find(args->flags);
    rv = it != c.cfg.init_flags.end() ? it->second : c.cfg.init_args;
    // The standard requires pReserved to be null, so this holds even when the flags themselves
    // were accepted.
    if (rv == CKR_OK && args->pReserved) rv = CKR_ARGUMENTS_BAD;
  }
  if (rv == CKR_OK && g_initialized && c.cfg.init_already) rv = CKR_CRYPTOKI_ALREADY_INITIALIZED;
  // Only a successful call changes state. Slots marked logged_in start with a login, so their
  // private keys are visible and C_Login answers CKR_USER_ALREADY_LOGGED_IN.
  if (rv == CKR_OK) {
    g_initialized = true;
    for (const Slot& s : c.cfg.slots)
      if (s.logged_in) g_logged_in.insert(s.id);
  }
  return c.done(rv, detail);
}

// Drops all sessions and logins. Slots marked logged_in get their login back at the next
// C_Initialize.
CK_RV C_Finalize(CK_VOID_PTR reserved) {
  Call c("C_Finalize");
  if (c.pre) return *c.pre;
  if (reserved) return c.done(CKR_ARGUMENTS_BAD);
  g_initialized = false;
  g_sessions.clear();
  g_logged_in.clear();
  return c.done(CKR_OK);
}

CK_RV C_GetInfo(CK_INFO_PTR info) {
  Call c("C_GetInfo");
  if (c.pre) return *c.pre;
  if (!info) return c.done(CKR_ARGUMENTS_BAD);
  std::memset(info, 0, sizeof *info);
  info->cryptokiVersion = {2, 40};
  pad_copy(info->manufacturerID, sizeof info->manufacturerID, text_bytes("Ravlek Fake"));
  pad_copy(info->libraryDescription, sizeof info->libraryDescription, text_bytes("Ravlek fake PKCS#11 module"));
  info->libraryVersion = {1, 0};
  return c.done(CKR_OK);
}

// Follows the usual two-step pattern: a null list asks for the number, then a second call fetches
// the ids. As the control file is read for both, the number may have grown in between, which ends
// in CKR_BUFFER_TOO_SMALL with the new number in count.
CK_RV C_GetSlotList(CK_BBOOL token_present, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
  Call c("C_GetSlotList");
  if (c.pre) return *c.pre;
  if (!count) return c.done(CKR_ARGUMENTS_BAD);
  std::vector<CK_SLOT_ID> ids;
  // With token_present set, slots without a token are left out; otherwise all slots are listed, in
  // control file order.
  for (const Slot& s : c.cfg.slots)
    if (!token_present || s.present) ids.push_back(s.id);
  const std::string detail = std::string("present=") + (token_present ? "1" : "0") + " n=" + std::to_string(ids.size());
  if (!list) {
    *count = ids.size();
    return c.done(CKR_OK, detail);
  }
  if (*count < ids.size()) {
    *count = ids.size();
    return c.done(CKR_BUFFER_TOO_SMALL, detail);
  }
  std::copy(ids.begin(), ids.end(), list);
  *count = ids.size();
  return c.done(CKR_OK, detail);
}

// Works for an empty slot as well; the missing token shows only as the absent CKF_TOKEN_PRESENT
// bit.
CK_RV C_GetSlotInfo(CK_SLOT_ID id, CK_SLOT_INFO_PTR info) {
  Call c("C_GetSlotInfo");
  if (c.pre) return *c.pre;
  const std::string detail = "slot=" + std::to_string(id);
  const Slot* s = c.slot(id);
  if (!s) return c.done(CKR_SLOT_ID_INVALID, detail);
  if (!info) return c.done(CKR_ARGUMENTS_BAD, detail);
  if (s->slot_info != CKR_OK) return c.done(s->slot_info, detail);
  std::memset(info, 0, sizeof *info);
  pad_copy(info->slotDescription, sizeof info->slotDescription, s->description);
  pad_copy(info->manufacturerID, sizeof info->manufacturerID, text_bytes("Ravlek Fake"));
  info->flags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT | (s->present ? CKF_TOKEN_PRESENT : 0);
  info->hardwareVersion = {1, 0};
  info->firmwareVersion = {1, 0};
  return c.done(CKR_OK, detail);
}

CK_RV C_GetTokenInfo(CK_SLOT_ID id, CK_TOKEN_INFO_PTR info) {
  Call c("C_GetTokenInfo");
  if (c.pre) return *c.pre;
  const std::string detail = "slot=" + std::to_string(id);
  const Slot* s = c.slot(id);
  if (!s) return c.done(CKR_SLOT_ID_INVALID, detail);
  if (!info) return c.done(CKR_ARGUMENTS_BAD, detail);
  // Checked before the configured answer, so a token_info setting has an effect only while the
  // token is present.
  if (!s->present) return c.done(CKR_TOKEN_NOT_PRESENT, detail);
  if (s->token_info != CKR_OK) return c.done(s->token_info, detail);
  std::memset(info, 0, sizeof *info);
  pad_copy(info->label, sizeof info->label, s->label);
  pad_copy(info->manufacturerID, sizeof info->manufacturerID, s->manufacturer);
  pad_copy(info->model, sizeof info->model, s->model);
  pad_copy(info->serialNumber, sizeof info->serialNumber, s->serial);
  // Passed on unchanged, so the PIN warning flags are whatever the control file says and do not
  // react to failed logins.
  info->flags = s->flags;
  info->ulMaxSessionCount = CK_EFFECTIVELY_INFINITE;
  info->ulMaxRwSessionCount = CK_EFFECTIVELY_INFINITE;
  info->ulMaxPinLen = 16;
  info->ulMinPinLen = 4;
  info->ulTotalPublicMemory = CK_UNAVAILABLE_INFORMATION;
  info->ulFreePublicMemory = CK_UNAVAILABLE_INFORMATION;
  info->ulTotalPrivateMemory = CK_UNAVAILABLE_INFORMATION;
  info->ulFreePrivateMemory = CK_UNAVAILABLE_INFORMATION;
  info->hardwareVersion = {1, 0};
  info->firmwareVersion = {1, 0};
  return c.done(CKR_OK, detail);
}

CK_RV C_GetMechanismList(CK_SLOT_ID id, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count) {
  Call c("C_GetMechanismList");
  if (c.pre) return *c.pre;
  if (!c.slot(id)) return c.done(CKR_SLOT_ID_INVALID);
  if (!count) return c.done(CKR_ARGUMENTS_BAD);
  // The same two mechanisms for each slot, whatever keys it holds; C_SignInit later checks that
  // the mechanism suits the key.
  const CK_MECHANISM_TYPE mechs[] = {CKM_RSA_PKCS, CKM_ECDSA};
  if (!list) {
    *count = 2;
    return c.done(CKR_OK);
  }
  if (*count < 2) {
    *count = 2;
    return c.done(CKR_BUFFER_TOO_SMALL);
  }
  std::copy(std::begin(mechs), std::end(mechs), list);
  *count = 2;
  return c.done(CKR_OK);
}

CK_RV C_OpenSession(CK_SLOT_ID id, CK_FLAGS flags, CK_VOID_PTR, CK_NOTIFY, CK_SESSION_HANDLE_PTR session) {
  Call c("C_OpenSession");
  if (c.pre) return *c.pre;
  const std::string detail = "slot=" + std::to_string(id);
  const Slot* s = c.slot(id);
  if (!s) return c.done(CKR_SLOT_ID_INVALID, detail);
  if (!s->present) return c.done(CKR_TOKEN_NOT_PRESENT, detail);
  if (!session) return c.done(CKR_ARGUMENTS_BAD, detail);
  // The standard demands this flag in every call, since parallel sessions no longer exist.
  if (!(flags & CKF_SERIAL_SESSION)) return c.done(CKR_SESSION_PARALLEL_NOT_SUPPORTED, detail);
  if (s->open_session != CKR_OK) return c.done(s->open_session, detail);
  *session = g_next_session++;
  g_sessions[*session] = Session{id, {}, false, 0, 0, false};
  return c.done(CKR_OK, detail);
}

CK_RV C_CloseSession(CK_SESSION_HANDLE h) {
  Call c("C_CloseSession");
  if (c.pre) return *c.pre;
  auto it = g_sessions.find(h);
  if (it == g_sessions.end()) return c.done(CKR_SESSION_HANDLE_INVALID);
  // Copied out before the erase, which destroys the session that the iterator points to.
  const CK_SLOT_ID slot = it->second.slot;
  g_sessions.erase(it);
  bool others = false;
  // Closing the last session on a slot also ends its login, as the standard has it. With two
  // sessions open, the first close keeps the private keys visible and the second hides them.
  for (auto& [k, v] : g_sessions) others |= v.slot == slot;
  if (!others) g_logged_in.erase(slot);
  return c.done(CKR_OK);
}

CK_RV C_CloseAllSessions(CK_SLOT_ID id) {
  Call c("C_CloseAllSessions");
  if (c.pre) return *c.pre;
  // erase returns the next iterator, which keeps the loop valid while it removes elements.
  for (auto it = g_sessions.begin(); it != g_sessions.end();)
    it = it->second.slot == id ? g_sessions.erase(it) : std::next(it);
  g_logged_in.erase(id);
  return c.done(CKR_OK);
}

CK_RV C_GetSessionInfo(CK_SESSION_HANDLE h, CK_SESSION_INFO_PTR info) {
  Call c("C_GetSessionInfo");
  if (c.pre) return *c.pre;
  auto it = g_sessions.find(h);
  if (it == g_sessions.end()) return c.done(CKR_SESSION_HANDLE_INVALID);
  if (!info) return c.done(CKR_ARGUMENTS_BAD);
  info->slotID = it->second.slot;
  // The state follows the login of the slot, so a login made through another session on the same
  // slot shows here too.
  info->state = g_logged_in.count(it->second.slot) ? CKS_RO_USER_FUNCTIONS : CKS_RO_PUBLIC_SESSION;
  info->flags = CKF_SERIAL_SESSION;
  info->ulDeviceError = 0;
  return c.done(CKR_OK);
}

CK_RV C_Login(CK_SESSION_HANDLE h, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG pin_len) {
  Call c("C_Login");
  if (c.pre) return *c.pre;
  // The PIN itself is never logged, only its length.
  const std::string detail = "user=" + std::to_string(user) + " pin_len=" + std::to_string(pin_len);
  auto it = g_sessions.find(h);
  if (it == g_sessions.end()) return c.done(CKR_SESSION_HANDLE_INVALID, detail);
  const Slot* s = c.slot(it->second.slot);
  // An open session does not keep its token alive: when the control file drops the slot or marks
  // it absent, the next login reports the removal.
  if (!s || !s->present) return c.done(CKR_DEVICE_REMOVED, detail);
  if (user != CKU_USER) return c.done(CKR_USER_TYPE_INVALID, detail);
  // Comes before the PIN check, so while a login stands, even a wrong PIN gets this answer.
  if (g_logged_in.count(s->id)) return c.done(CKR_USER_ALREADY_LOGGED_IN, detail);
  CK_RV rv = CKR_OK;
  if (s->login) {
    rv = *s->login;
  } else if (s->pin) {
    // Uses the given length, as a PKCS#11 PIN is not zero-terminated. A null PIN counts as an
    // empty one.
    const std::string given = pin ? std::string(reinterpret_cast<const char*>(pin), pin_len) : std::string();
    rv = given == *s->pin ? CKR_OK : CKR_PIN_INCORRECT;
  }
  if (rv == CKR_OK) g_logged_in.insert(s->id);
  return c.done(rv, detail);
}

CK_RV C_Logout(CK_SESSION_HANDLE h) {
  Call c("C_Logout");
  if (c.pre) return *c.pre;
  auto it = g_sessions.find(h);
  if (it == g_sessions.end()) return c.done(CKR_SESSION_HANDLE_INVALID);
  // erase returns how many entries it removed, so 0 means nobody was logged in. The logout applies
  // to all sessions on the slot.
  if (!g_logged_in.erase(it->second.slot)) return c.done(CKR_USER_NOT_LOGGED_IN);
  return c.done(CKR_OK);
}

// Does the whole search at once and stores the matching handles in the session; C_FindObjects then
// only deals them out. An empty template matches every visible object.
CK_RV C_FindObjectsInit(CK_SESSION_HANDLE h, CK_ATTRIBUTE_PTR templ, CK_ULONG count) {
  Call c("C_FindObjectsInit");
  if (c.pre) return *c.pre;
  auto it = g_sessions.find(h);
  if (it == g_sessions.end()) return c.done(CKR_SESSION_HANDLE_INVALID);
  if (count && !templ) return c.done(CKR_ARGUMENTS_BAD);
  Session& sess = it->second;
  // A session runs one search at a time, so C_FindObjectsFinal has to come before the next one.
  if (sess.finding) return c.done(CKR_OPERATION_ACTIVE);
  for (std::size_t s = 0; s < c.cfg.slots.size(); ++s) {
    const Slot& slot = c.cfg.slots[s];
    if (slot.id != sess.slot) continue;
    // Returned before finding is set, so after a forced failure the session has no search to end.
    if (slot.find != CKR_OK) return c.done(slot.find);
    sess.found.clear();
    for (std::size_t o = 0; o < slot.objects.size(); ++o) {
      const Object& obj = slot.objects[o];
      // Private keys are left out silently without a login, so such a search succeeds with fewer
      // handles.
      if (!visible(obj, slot.id)) continue;
      auto attrs = attributes_of(obj);
      bool match = true;
      for (CK_ULONG i = 0; i < count && match; ++i) {
        auto a = attrs.find(templ[i].type);
        const auto* v = static_cast<const unsigned char*>(templ[i].pValue);
        // An attribute must exist, have the same length and hold the same bytes. A search by
        // CKA_ID thus skips objects without an id. With length 0 the comparison is skipped, so a
        // null pointer is accepted there.
        match = a != attrs.end() && a->second.size() == templ[i].ulValueLen &&
                (templ[i].ulValueLen == 0 || std::memcmp(a->second.data(), v, templ[i].ulValueLen) == 0);
      }
      if (match) sess.found.push_back(handle_of(s, o));
    }
    sess.finding = true;
    return c.done(CKR_OK, "n=" + std::to_string(sess.found.size()));
  }
  // Reached when the session's slot is no longer in the control file.
  return c.done(CKR_DEVICE_REMOVED);
}

CK_RV C_FindObjects(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE_PTR out, CK_ULONG max, CK_ULONG_PTR count) {
  Call c("C_FindObjects");
  if (c.pre) return *c.pre;
  auto it = g_sessions.find(h);
  if (it == g_sessions.end()) return c.done(CKR_SESSION_HANDLE_INVALID);
  if (!out || !count) return c.done(CKR_ARGUMENTS_BAD);
  Session& sess = it->second;
  if (!sess.finding) return c.done(CKR_OPERATION_NOT_INITIALIZED);
  // Limits the handles per call, to test callers that must loop. With find_batch 2 and five
  // matches, a caller asking for 10 gets 2, 2, 1 and then 0, and the 0 marks the end.
  if (c.cfg.find_batch != 0) max = std::min(max, c.cfg.find_batch);
  CK_ULONG n = 0;
  while (n < max && !sess.found.empty()) {
    out[n++] = sess.found.front();
    // Removing what was handed out is what makes the next call continue where this one stopped.
    sess.found.erase(sess.found.begin());
  }
  *count = n;
  return c.done(CKR_OK);
}

CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE h) {
  Call c("C_FindObjectsFinal");
  if (c.pre) return *c.pre;
  auto it = g_sessions.find(h);
  if (it == g_sessions.end()) return c.done(CKR_SESSION_HANDLE_INVALID);
  if (!it->second.finding) return c.done(CKR_OPERATION_NOT_INITIALIZED);
  it->second.finding = false;
  it->second.found.clear();
  return c.done(CKR_OK);
}

CK_RV C_GetAttributeValue(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE obj, CK_ATTRIBUTE_PTR templ, CK_ULONG count) {
  Call c("C_GetAttributeValue");
  if (c.pre) return *c.pre;
  auto it = g_sessions.find(h);
  if (it == g_sessions.end()) return c.done(CKR_SESSION_HANDLE_INVALID);
  const Slot* s = c.slot(it->second.slot);
  if (!s) return c.done(CKR_DEVICE_REMOVED);
  if (s->attributes != CKR_OK) return c.done(s->attributes);
  const Object* o = object_of(c.cfg, s->id, obj);
  // A private key seen before a logout gives the same answer as an unknown handle.
  if (!o || !visible(*o, s->id)) return c.done(CKR_OBJECT_HANDLE_INVALID);
  if (count && !templ) return c.done(CKR_ARGUMENTS_BAD);
  auto attrs = attributes_of(*o);
  CK_RV rv = CKR_OK;
  // Goes through the whole template even after a failure, so the attributes that can be read are
  // still filled in. CKR_ATTRIBUTE_TYPE_INVALID wins over CKR_BUFFER_TOO_SMALL in whichever order
  // the two occur.
  for (CK_ULONG i = 0; i < count; ++i) {
    auto a = attrs.find(templ[i].type);
    if (a == attrs.end() || (o->cls == CKO_PRIVATE_KEY && templ[i].type == CKA_VALUE)) {
      templ[i].ulValueLen = CK_UNAVAILABLE_INFORMATION;
      rv = CKR_ATTRIBUTE_TYPE_INVALID;
    } else if (!templ[i].pValue) {
      templ[i].ulValueLen = a->second.size();
    } else if (templ[i].ulValueLen < a->second.size()) {
      templ[i].ulValueLen = CK_UNAVAILABLE_INFORMATION;
      if (rv == CKR_OK) rv = CKR_BUFFER_TOO_SMALL;
    } else {
      std::memcpy(templ[i].pValue, a->second.data(), a->second.size());
      templ[i].ulValueLen = a->second.size();
    }
  }
  return c.done(rv, "handle=" + std::to_string(obj));
}

// Checks login, key, mechanism and key type in that order and touches the session only when all of
// them pass.
CK_RV C_SignInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR mech, CK_OBJECT_HANDLE key) {
  Call c("C_SignInit");
  if (c.pre) return *c.pre;
  auto it = g_sessions.find(h);
  if (it == g_sessions.end()) return c.done(CKR_SESSION_HANDLE_INVALID);
  if (!mech) return c.done(CKR_ARGUMENTS_BAD);
  const std::string detail = "mechanism=" + hex_rv(mech->mechanism);
  Session& sess = it->second;
  if (!g_logged_in.count(sess.slot)) return c.done(CKR_USER_NOT_LOGGED_IN, detail);
  const Object* o = object_of(c.cfg, sess.slot, key);
  if (!o || o->cls != CKO_PRIVATE_KEY) return c.done(CKR_KEY_HANDLE_INVALID, detail);
  if (mech->mechanism != CKM_RSA_PKCS && mech->mechanism != CKM_ECDSA) return c.done(CKR_MECHANISM_INVALID, detail);
  // True when exactly one side is RSA: CKM_RSA_PKCS with an EC key or CKM_ECDSA with an RSA key.
  if ((mech->mechanism == CKM_RSA_PKCS) != o->rsa) return c.done(CKR_KEY_TYPE_INCONSISTENT, detail);
  sess.signing = true;
  sess.sign_key = key;
  sess.sign_mech = mech->mechanism;
  return c.done(CKR_OK, detail);
}

CK_RV C_Sign(CK_SESSION_HANDLE h, CK_BYTE_PTR data, CK_ULONG len, CK_BYTE_PTR sig, CK_ULONG_PTR sig_len) {
  Call c("C_Sign");
  if (c.pre) return *c.pre;
  const std::string detail = "len=" + std::to_string(len);
  auto it = g_sessions.find(h);
  if (it == g_sessions.end()) return c.done(CKR_SESSION_HANDLE_INVALID, detail);
  Session& sess = it->second;
  if (!sess.signing) return c.done(CKR_OPERATION_NOT_INITIALIZED, detail);
  const Slot* s = c.slot(sess.slot);
  const Object* o = s ? object_of(c.cfg, s->id, sess.sign_key) : nullptr;
  if (!s || !o || !sig_len || (len && !data)) {
    sess.signing = false;
    return c.done(!sig_len ? CKR_ARGUMENTS_BAD : CKR_DEVICE_REMOVED, detail);
  }
  // A forced failure ends the operation, so the caller needs a new C_SignInit before another
  // attempt. It also applies when the caller only asks for the length.
  if (s->sign != CKR_OK) {
    sess.signing = false;
    return c.done(s->sign, detail);
  }
  // A length query and a buffer that is too small both report this size and leave the operation
  // active, so the caller can repeat C_Sign without a new C_SignInit.
  const std::size_t need = signature_length(*s, *o);
  if (!sig) {
    *sig_len = need;
    return c.done(CKR_OK, detail);
  }
  if (*sig_len < need) {
    *sig_len = need;
    return c.done(CKR_BUFFER_TOO_SMALL, detail);
  }
  Bytes out;
  // A key with a PEM path is really signed with, and an unusable file is a failure, not a reason
  // to use the fixed signature. Only keys without a path get the configured bytes or the filler.
  if (!o->pem.empty()) {
    if (!real_sign(*o, data, len, out)) {
      sess.signing = false;
      return c.done(CKR_FUNCTION_FAILED, detail);
    }
  } else {
    out = s->signature ? *s->signature : Bytes(need, 0x5a);
  }
  std::memcpy(sig, out.data(), out.size());
  *sig_len = out.size();
  sess.signing = false;
  return c.done(CKR_OK, detail);
}

#ifndef RAVLEK_FAKE_NO_INTERFACE
CK_RV C_GetInterfaceList(void* list, CK_ULONG_PTR count);
CK_RV C_GetInterface(CK_UTF8CHAR_PTR name, CK_VERSION_PTR version, void** iface, CK_FLAGS flags);
#endif

// Declared ahead because C_GetFunctionList calls it, while its body takes the address of
// C_GetFunctionList in turn.
static void fill_function_lists(const Config& cfg);

// Does its own loading and locking without Call, so it answers before C_Initialize, as callers
// need this list to reach the other functions. A forced answer returns before out is checked.
CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR out) {
  Config cfg = load_config();
  if (auto forced = run_call_actions(cfg, "C_GetFunctionList")) return *forced;
  if (!out) return CKR_ARGUMENTS_BAD;
  if (cfg.function_list != CKR_OK) {
    log_line(cfg, "C_GetFunctionList -> " + hex_rv(cfg.function_list));
    return cfg.function_list;
  }
  std::lock_guard<std::mutex> lock(g_mutex);
  fill_function_lists(cfg);
  // Produces a success with a null list, to test callers that trust the return value alone.
  if (cfg.function_list_null) {
    log_line(cfg, "C_GetFunctionList NULL -> 0x0");
    *out = nullptr;
    return CKR_OK;
  }
  log_line(cfg, "C_GetFunctionList -> 0x0");
  *out = &g_list;
  return CKR_OK;
}

// Rebuilds both lists from the current settings. The caller must hold g_mutex. The structures are
// shared, so pointers handed out earlier see the new contents as well.
static void fill_function_lists(const Config& cfg) {
  // Entries not set below stay null, so a caller must check before using functions this module
  // does not have.
  std::memset(&g_list, 0, sizeof g_list);
  g_list.version = {2, 40};
// #fn turns the function's name into the text that is looked up in null_functions, so the name in
// the control file must match exactly.
#define RAVLEK_FAKE_ENTRY(fn) g_list.fn = cfg.null_functions.count(#fn) ? nullptr : &fn
  RAVLEK_FAKE_ENTRY(C_Initialize);
  RAVLEK_FAKE_ENTRY(C_Finalize);
  RAVLEK_FAKE_ENTRY(C_GetInfo);
  RAVLEK_FAKE_ENTRY(C_GetFunctionList);
  RAVLEK_FAKE_ENTRY(C_GetSlotList);
  RAVLEK_FAKE_ENTRY(C_GetSlotInfo);
  RAVLEK_FAKE_ENTRY(C_GetTokenInfo);
  RAVLEK_FAKE_ENTRY(C_GetMechanismList);
  RAVLEK_FAKE_ENTRY(C_OpenSession);
  RAVLEK_FAKE_ENTRY(C_CloseSession);
  RAVLEK_FAKE_ENTRY(C_CloseAllSessions);
  RAVLEK_FAKE_ENTRY(C_GetSessionInfo);
  RAVLEK_FAKE_ENTRY(C_Login);
  RAVLEK_FAKE_ENTRY(C_Logout);
  RAVLEK_FAKE_ENTRY(C_FindObjectsInit);
  RAVLEK_FAKE_ENTRY(C_FindObjects);
  RAVLEK_FAKE_ENTRY(C_FindObjectsFinal);
  RAVLEK_FAKE_ENTRY(C_GetAttributeValue);
  RAVLEK_FAKE_ENTRY(C_SignInit);
  RAVLEK_FAKE_ENTRY(C_Sign);
#undef RAVLEK_FAKE_ENTRY
  // The version 3 list starts as a copy, null entries included, and then gets its own version
  // number. This has to come after the entries above are set.
  std::memcpy(&g_list30.base, &g_list, sizeof g_list);
  g_list30.base.version = {3, 0};
  std::memset(g_list30.v3, 0, sizeof g_list30.v3);
#ifndef RAVLEK_FAKE_NO_INTERFACE
  g_list30.v3[0] = reinterpret_cast<void*>(&C_GetInterfaceList);
  g_list30.v3[1] = reinterpret_cast<void*>(&C_GetInterface);
#endif
}

#ifndef RAVLEK_FAKE_NO_INTERFACE
// The version 3 interface, in the standard's layout (CK_INTERFACE is not in
// this pkcs11.h yet).
struct FakeInterface {
  // Points to static text, so the name stays valid for as long as the module is loaded.
  CK_CHAR* name;
  void* functions;
  CK_FLAGS flags;
};
static char g_iface_name[] = "PKCS 11";
// C_GetInterface hands out the address of this object, which is why it outlives the call.
// C_GetInterfaceList copies it into the caller's array instead.
static FakeInterface g_iface;

// Offers one interface at most, and none in mode "none", which still counts as success. A null
// list asks for the number only.
CK_RV C_GetInterfaceList(void* list, CK_ULONG_PTR count) {
  Config cfg = load_config();
  if (auto forced = run_call_actions(cfg, "C_GetInterfaceList")) return *forced;
  if (!count) return CKR_ARGUMENTS_BAD;
  if (cfg.interface_mode == "fail") return cfg.interface_rv;
  if (cfg.interface_mode == "none") {
    *count = 0;
    return CKR_OK;
  }
  if (!list) {
    *count = 1;
    return CKR_OK;
  }
  if (*count < 1) {
    *count = 1;
    return CKR_BUFFER_TOO_SMALL;
  }
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    fill_function_lists(cfg);
  }
  g_iface = FakeInterface{reinterpret_cast<CK_CHAR*>(g_iface_name),
                          cfg.interface_mode == "3" ? static_cast<void*>(&g_list30) : static_cast<void*>(&g_list), 0};
  static_cast<FakeInterface*>(list)[0] = g_iface;
  *count = 1;
  return CKR_OK;
}

// A null name or version means the caller takes what there is. A given version must match the
// offered one exactly.
CK_RV C_GetInterface(CK_UTF8CHAR_PTR name, CK_VERSION_PTR version, void** iface, CK_FLAGS) {
  Config cfg = load_config();
  if (auto forced = run_call_actions(cfg, "C_GetInterface")) return *forced;
  if (!iface) return CKR_ARGUMENTS_BAD;
  CK_RV rv = CKR_OK;
  std::string detail = cfg.interface_mode;
  if (cfg.interface_mode == "fail") {
    rv = cfg.interface_rv;
  } else if (cfg.interface_mode == "none") {
    rv = CKR_ARGUMENTS_BAD;
  } else if (name && std::strcmp(reinterpret_cast<const char*>(name), g_iface_name) != 0) {
    rv = CKR_ARGUMENTS_BAD;
  } else {
    const bool v3 = cfg.interface_mode == "3";
    // In mode "3" a request for 3.0 succeeds and one for 2.40 is refused; in mode "2" it is the
    // other way round.
    if (version && !(v3 ? (version->major == 3 && version->minor == 0)
                        : (version->major == 2 && version->minor == 40))) {
      rv = CKR_ARGUMENTS_BAD;
    } else {
      {
        std::lock_guard<std::mutex> lock(g_mutex);
        fill_function_lists(cfg);
      }
      g_iface = FakeInterface{reinterpret_cast<CK_CHAR*>(g_iface_name),
                              v3 ? static_cast<void*>(&g_list30) : static_cast<void*>(&g_list), 0};
      *iface = &g_iface;
    }
  }
  // Logs the mode with the answer, for refusals and successes alike; forced answers and a null
  // iface have returned before this point.
  log_line(cfg, "C_GetInterface " + detail + " -> " + hex_rv(rv));
  return rv;
}
#endif

}  // extern "C"
