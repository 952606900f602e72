#include "sign_worker.hpp"

#include <p11-kit/pkcs11.h>
#include <sodium.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ravlek/core/base/encoding.hpp"
#include "ravlek/core/middleware/admission.hpp"
#include "ravlek/core/middleware/candidates.hpp"
#include "ravlek/core/pkcs11/loader.hpp"
#include "ravlek/core/pkcs11/pkcs11_error.hpp"
#include "ravlek/core/pkcs11/call.hpp"
#include "ravlek/core/signing/key_types.hpp"
#include "ravlek/core/signing/pin.hpp"
#include "ravlek/core/signing/sign_client.hpp"

namespace ravlek::signworker {
namespace {

using core::SecretPin;

// The client never writes more than this; anything longer is not a PIN.
constexpr std::size_t MAX_PIN_BYTES = core::MAX_PIN_BYTES;

// DER prefix of DigestInfo { sha256, NULL } followed by a 32-byte OCTET STRING.
constexpr std::array<std::uint8_t, 19> SHA256_DIGEST_INFO_PREFIX{
    0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
    0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};

using core::KeyTypeInfo;

std::optional<CK_SLOT_ID> parse_slot(std::string_view text) {
  if (text.empty() || text.size() > 20) return std::nullopt;
  unsigned long long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    unsigned digit = static_cast<unsigned>(c - '0');
    if (v > (UINT64_MAX - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return static_cast<CK_SLOT_ID>(v);
}

// One failing step: its exit code and the line for standard error. Return
// value names are written as whole words so the client's summary finds them.
struct Failure {
  int code;
  std::string line;
};

bool is_token_gone(CK_RV rv) {
  for (CK_RV gone : core::TOKEN_GONE_RV) {
    if (rv == gone) return true;
  }
  return false;
}

int gone_or_pkcs11(CK_RV rv) { return is_token_gone(rv) ? core::SIGN_EXIT_TOKEN_CHANGED : core::SIGN_EXIT_PKCS11; }

// A failed call: "C_X failed: CKR_NAME" with the exit code its return value
// calls for; an entry missing from the module's function list is a PKCS#11
// error (exit 4) in the binding's words.
template <class CodeOf>
Failure call_failure(const core::Pkcs11Error& e, CodeOf code_of) {
  if (e.kind != core::Pkcs11ErrorKind::Call) return {core::SIGN_EXIT_PKCS11, core::display(e)};
  return {code_of(static_cast<CK_RV>(e.rv)), e.function + " failed: " + core::ckr_name(e.rv)};
}

int pkcs11_code(CK_RV) { return core::SIGN_EXIT_PKCS11; }

// Reads the PIN: everything on standard input up to end of file. The stream
// is unbuffered so no copy stays behind in the C library's buffer.
std::optional<SecretPin> read_pin(std::FILE* in) {
  std::setvbuf(in, nullptr, _IONBF, 0);
  std::array<char, MAX_PIN_BYTES + 1> buf{};
  std::size_t len = 0;
  bool too_long = false;
  for (;;) {
    if (len == buf.size()) {
      // Past the limit: drain and drop the rest.
      too_long = true;
      len = 0;
      sodium_memzero(buf.data(), buf.size());
    }
    std::size_t n = std::fread(buf.data() + len, 1, buf.size() - len, in);
    if (n == 0) break;
    len += n;
  }
  if (len > MAX_PIN_BYTES) too_long = true;
  std::optional<SecretPin> pin;
  if (!too_long) pin.emplace(std::string_view(buf.data(), len));
  sodium_memzero(buf.data(), buf.size());
  return pin;
}

class Session {
 public:
  Session(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE h) : f_(f), h_(h) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() {
    if (logged_in_) (void)core::pkcs11::call("C_Logout", f_->C_Logout, h_);
    (void)core::pkcs11::call("C_CloseSession", f_->C_CloseSession, h_);
  }
  CK_SESSION_HANDLE handle() const { return h_; }
  void set_logged_in() { logged_in_ = true; }

 private:
  CK_FUNCTION_LIST* f_;
  CK_SESSION_HANDLE h_;
  bool logged_in_ = false;
};

std::optional<Failure> check_token(CK_FUNCTION_LIST* f, CK_SLOT_ID slot, const std::string& expected) {
  CK_TOKEN_INFO info{};
  if (auto r = core::pkcs11::call("C_GetTokenInfo", f->C_GetTokenInfo, slot, &info); !r) {
    return call_failure(r.error(), gone_or_pkcs11);
  }
  std::string serial = core::clean_token_text(info.serialNumber, sizeof info.serialNumber);
  std::string label = core::clean_token_text(info.label, sizeof info.label);
  if (core::expected_token_value(serial, label) != expected) {
    return Failure{core::SIGN_EXIT_TOKEN_CHANGED, "token in the slot is not the expected token"};
  }
  return std::nullopt;
}

int login_failure_code(CK_RV rv) {
  switch (rv) {
    case CKR_PIN_INCORRECT:
    case CKR_PIN_INVALID:
    case CKR_PIN_LEN_RANGE:
    case CKR_PIN_LOCKED:
    case CKR_PIN_EXPIRED:
      return core::SIGN_EXIT_LOGIN;
    default:
      return gone_or_pkcs11(rv);
  }
}

std::optional<Failure> login(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, CK_USER_TYPE user,
                             const SecretPin& pin, const char* what) {
  // C_Login takes a non-const pointer; the module only reads it.
  auto* bytes = const_cast<CK_UTF8CHAR*>(pin.bytes().data());
  const auto len = static_cast<CK_ULONG>(pin.size());
  auto done = core::pkcs11::call(what, f->C_Login, s, user, bytes, len);
  if (!done && user == CKU_USER && done.error().kind == core::Pkcs11ErrorKind::Call &&
      done.error().rv == CKR_USER_ALREADY_LOGGED_IN) {
    // A login kept from an earlier use proves nothing about this PIN: end it
    // and log in again, so that success always means the token accepted it.
    // A module that still answers "already logged in" never checks the PIN,
    // and that is a protocol error below, never a success.
    (void)core::pkcs11::call("C_Logout", f->C_Logout, s);
    done = core::pkcs11::call(what, f->C_Login, s, user, bytes, len);
  }
  if (done) return std::nullopt;
  return call_failure(done.error(), login_failure_code);
}

// The one private key with this CKA_ID, or exit 6.
struct KeyLookup {
  CK_OBJECT_HANDLE key = 0;
  std::optional<Failure> failure;
};

KeyLookup find_private_key(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s,
                           std::vector<std::uint8_t>& ckaid) {
  CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
  CK_ATTRIBUTE tmpl[] = {
      {CKA_CLASS, &cls, sizeof cls},
      {CKA_ID, ckaid.empty() ? nullptr : ckaid.data(), static_cast<CK_ULONG>(ckaid.size())},
  };
  if (!f->C_FindObjects) return {0, call_failure(core::pkcs11::null_function("C_FindObjects"), pkcs11_code)};
  if (!f->C_FindObjectsFinal) return {0, call_failure(core::pkcs11::null_function("C_FindObjectsFinal"), pkcs11_code)};
  if (auto r = core::pkcs11::call("C_FindObjectsInit", f->C_FindObjectsInit, s, tmpl, CK_ULONG{2}); !r)
    return {0, call_failure(r.error(), pkcs11_code)};
  // A module may hand out one handle per call: ask until it has none left,
  // so that a second key with this id is always seen.
  std::vector<CK_OBJECT_HANDLE> found;
  Result<void, core::Pkcs11Error> searched = ok;
  for (;;) {
    std::array<CK_OBJECT_HANDLE, 2> batch{};
    CK_ULONG count = 0;
    searched = core::pkcs11::call("C_FindObjects", f->C_FindObjects, s, batch.data(),
                                  static_cast<CK_ULONG>(batch.size()), &count);
    if (!searched || count == 0) break;
    if (count > batch.size()) {
      f->C_FindObjectsFinal(s);
      return {0, Failure{core::SIGN_EXIT_PKCS11, "C_FindObjects returned more handles than asked for"}};
    }
    for (CK_ULONG i = 0; i < count; ++i) found.push_back(batch[i]);
    if (found.size() > 1) break;  // two are enough to refuse
  }
  f->C_FindObjectsFinal(s);
  if (!searched) return {0, call_failure(searched.error(), pkcs11_code)};
  if (found.empty()) {
    return {0, Failure{core::SIGN_EXIT_KEY_RESOLUTION, "no private key with the given CKA_ID"}};
  }
  if (found.size() > 1) {
    return {0, Failure{core::SIGN_EXIT_KEY_RESOLUTION, "several private keys share the given CKA_ID"}};
  }
  return {found[0], std::nullopt};
}

std::optional<Failure> check_key_type(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE key,
                                      const KeyTypeInfo& want) {
  CK_KEY_TYPE kt = 0;
  CK_ATTRIBUTE a{CKA_KEY_TYPE, &kt, sizeof kt};
  if (auto r = core::pkcs11::call("C_GetAttributeValue(CKA_KEY_TYPE)", f->C_GetAttributeValue, s, key, &a,
                                  CK_ULONG{1});
      !r)
    return call_failure(r.error(), pkcs11_code);
  if (kt != (want.ec_params.empty() ? CKK_RSA : CKK_EC)) {
    return Failure{core::SIGN_EXIT_KEY_TYPE, "private key type does not match " + std::string(want.word)};
  }
  if (want.ec_params.empty()) return std::nullopt;
  CK_ATTRIBUTE p{CKA_EC_PARAMS, nullptr, 0};
  CK_RV rv = f->C_GetAttributeValue(s, key, &p, 1);
  if (rv != CKR_OK || p.ulValueLen == CK_UNAVAILABLE_INFORMATION || p.ulValueLen > 1024) {
    return Failure{core::SIGN_EXIT_KEY_TYPE, "private key has no readable curve"};
  }
  std::vector<std::uint8_t> params(p.ulValueLen);
  p.pValue = params.data();
  rv = f->C_GetAttributeValue(s, key, &p, 1);
  params.resize(p.ulValueLen);
  if (rv != CKR_OK || !std::equal(params.begin(), params.end(), want.ec_params.begin(), want.ec_params.end())) {
    return Failure{core::SIGN_EXIT_KEY_TYPE, "private key curve does not match " + std::string(want.word)};
  }
  return std::nullopt;
}

bool always_authenticate(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE key) {
  CK_BBOOL v = CK_FALSE;
  CK_ATTRIBUTE a{CKA_ALWAYS_AUTHENTICATE, &v, sizeof v};
  return f->C_GetAttributeValue(s, key, &a, 1) == CKR_OK && v == CK_TRUE;
}

int sign_failure_code(CK_RV rv) {
  switch (rv) {
    case CKR_KEY_TYPE_INCONSISTENT:
    case CKR_MECHANISM_INVALID:
    case CKR_KEY_FUNCTION_NOT_PERMITTED:
      return core::SIGN_EXIT_KEY_TYPE;
    case CKR_DATA_LEN_RANGE:
      return core::SIGN_EXIT_DIGEST_LENGTH;
    default:
      return gone_or_pkcs11(rv);
  }
}

struct Signature {
  std::vector<std::uint8_t> bytes;
  std::optional<Failure> failure;
};

Signature sign_digest(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE key,
                      const KeyTypeInfo& kt, const std::vector<std::uint8_t>& digest,
                      const SecretPin& pin) {
  // RSA: PKCS#1 v1.5 over DigestInfo(SHA-256) || digest; EC: plain ECDSA over
  // the digest, which PKCS#11 answers as r || s.
  std::vector<std::uint8_t> input;
  CK_MECHANISM mech{};
  if (kt.type == core::SignerKeyType::Rsa) {
    mech.mechanism = CKM_RSA_PKCS;
    input.assign(SHA256_DIGEST_INFO_PREFIX.begin(), SHA256_DIGEST_INFO_PREFIX.end());
  } else {
    mech.mechanism = CKM_ECDSA;
  }
  for (std::uint8_t b : digest) input.push_back(b);  // insert() trips a GCC 12 false warning

  if (auto r = core::pkcs11::call("C_SignInit", f->C_SignInit, s, &mech, key); !r)
    return {{}, call_failure(r.error(), sign_failure_code)};
  if (always_authenticate(f, s, key)) {
    if (auto fail = login(f, s, CKU_CONTEXT_SPECIFIC, pin, "C_Login(context)")) return {{}, fail};
  }
  CK_ULONG len = 0;
  if (auto r = core::pkcs11::call("C_Sign", f->C_Sign, s, input.data(), static_cast<CK_ULONG>(input.size()),
                                  static_cast<CK_BYTE_PTR>(nullptr), &len);
      !r)
    return {{}, call_failure(r.error(), sign_failure_code)};
  if (len == 0 || len > 16384) {
    return {{}, Failure{core::SIGN_EXIT_PKCS11, "C_Sign reported an impossible signature length"}};
  }
  std::vector<std::uint8_t> sig(len);
  if (auto r = core::pkcs11::call("C_Sign", f->C_Sign, s, input.data(), static_cast<CK_ULONG>(input.size()),
                                  sig.data(), &len);
      !r)
    return {{}, call_failure(r.error(), sign_failure_code)};
  sig.resize(len);
  return {std::move(sig), std::nullopt};
}

struct Request {
  std::string module;
  bool verify_only = false;
  std::vector<std::uint8_t> digest;
  std::vector<std::uint8_t> ckaid;
  const KeyTypeInfo* key_type = nullptr;
  CK_SLOT_ID slot = 0;
};

// Parses the six arguments. A bad command line is 9; the key-type word and
// the digest length have their own codes.
std::optional<Failure> parse_request(const std::vector<std::string>& args, Request& req) {
  req.module = args[1];
  req.verify_only = args[2] == core::VERIFY_ONLY_ARG;
  auto slot = parse_slot(args[5]);
  if (!slot) return Failure{core::SIGN_EXIT_OTHER, "slot id is not a decimal number"};
  req.slot = *slot;
  if (req.verify_only) return std::nullopt;
  auto digest = core::hex_decode(args[2]);
  if (!digest) return Failure{core::SIGN_EXIT_OTHER, "digest is not hexadecimal"};
  auto ckaid = core::hex_decode(args[3]);
  if (!ckaid) return Failure{core::SIGN_EXIT_OTHER, "key id is not hexadecimal"};
  req.digest = std::move(*digest);
  req.ckaid = std::move(*ckaid);
  req.key_type = core::find_key_type(args[4]);
  if (req.key_type == nullptr) return Failure{core::SIGN_EXIT_KEY_TYPE, "unsupported key type word"};
  if (req.digest.size() != req.key_type->digest_len) {
    return Failure{core::SIGN_EXIT_DIGEST_LENGTH,
                   std::string(req.key_type->word) + " key signs a " +
                       std::to_string(req.key_type->digest_len) + "-byte digest, got " +
                       std::to_string(req.digest.size()) + " bytes"};
  }
  return std::nullopt;
}

// Everything after the PIN arrived. Returns the failure, or the signature
// line to print (empty for a PIN check).
std::optional<Failure> do_token_work(const Request& req_in, const std::string& expected,
                                     const SecretPin& pin, std::string& signature_line) {
  Request req = req_in;
  if (core::admit_child_module(req.module) != 0) {
    return Failure{core::SIGN_EXIT_MODULE, "module path not admitted"};
  }
  auto loaded = core::try_load(req.module);
  if (!loaded) return Failure{core::SIGN_EXIT_MODULE, core::display(loaded.error())};
  CK_FUNCTION_LIST* f = loaded->functions;

  if (auto fail = check_token(f, req.slot, expected)) return fail;

  CK_SESSION_HANDLE h = 0;
  if (auto r = core::pkcs11::call("C_OpenSession", f->C_OpenSession, req.slot, CK_FLAGS{CKF_SERIAL_SESSION},
                                  nullptr, nullptr, &h);
      !r) {
    return call_failure(r.error(), gone_or_pkcs11);
  }
  Session session(f, h);
  if (auto fail = login(f, h, CKU_USER, pin, "C_Login")) return fail;
  session.set_logged_in();
  if (req.verify_only) return std::nullopt;

  KeyLookup key = find_private_key(f, h, req.ckaid);
  if (key.failure) return key.failure;
  if (auto fail = check_key_type(f, h, key.key, *req.key_type)) return fail;
  Signature sig = sign_digest(f, h, key.key, *req.key_type, req.digest, pin);
  if (sig.failure) return sig.failure;
  signature_line = core::base64_encode(sig.bytes);
  return std::nullopt;
}

void report(std::FILE* err, const Failure& f) {
  std::fprintf(err, "sign-worker: %s\n", f.line.c_str());
  std::fflush(err);
}

}  // namespace

int run(const std::vector<std::string>& args, const std::optional<std::string>& expect_token,
        std::FILE* in, std::FILE* out, std::FILE* err) {
  // Without protocol 2 we do not announce it, so the client never writes the PIN.
  if (args.size() != 6 || args[0] != core::SIGN_PROTO_ARG) {
    report(err, {core::SIGN_EXIT_OTHER, "usage: sign-worker --proto=2 MODULE DIGEST|VERIFY_ONLY KEYID KEYTYPE SLOT"});
    return core::SIGN_EXIT_OTHER;
  }
  std::fprintf(out, "%s\n", std::string(core::SIGN_PROTO_LINE).c_str());
  std::fflush(out);

  // The PIN is read (and so drained from the pipe) before any check, so
  // every path below drops it through SecretPin.
  std::optional<SecretPin> pin = read_pin(in);

  Request req;
  if (auto fail = parse_request(args, req)) {
    report(err, *fail);
    return fail->code;
  }
  if (!expect_token) {
    report(err, {core::SIGN_EXIT_OTHER, "RAVLEK_EXPECT_TOKEN is not set"});
    return core::SIGN_EXIT_OTHER;
  }
  if (!pin) {
    report(err, {core::SIGN_EXIT_LOGIN, "C_Login not attempted: CKR_PIN_LEN_RANGE"});
    return core::SIGN_EXIT_LOGIN;
  }
  std::string signature_line;
  auto fail = do_token_work(req, *expect_token, *pin, signature_line);
  pin->wipe();
  if (fail) {
    report(err, *fail);
    return fail->code;
  }
  if (!signature_line.empty()) {
    std::fprintf(out, "%s\n", signature_line.c_str());
    std::fflush(out);
  }
  return core::SIGN_EXIT_OK;
}

}  // namespace ravlek::signworker
