// The fake module obeys its control file: these tests load it the way the
// loader does (dlopen + function list) and check each state other tests rely on.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <p11-kit/pkcs11.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "ravlek/test/fake_pkcs11.hpp"
#include "ravlek/test/temp_dir.hpp"

namespace ravlek::test {
namespace {

namespace fs = std::filesystem;

// Drives the fake PKCS #11 module through its function list and checks return codes, object data,
// signatures and logged calls against the control file. A test fills a FakePkcs11Config and writes
// it before loading the library, because C_GetFunctionList is itself answered from that file.
// Several tests then rewrite the file while the module stays loaded and expect the next call to
// follow the new content. The destructor calls C_Finalize and unloads the library, and a test that
// must skip C_Finalize sets f to null first.
struct Module {
  void* lib = nullptr;
  CK_FUNCTION_LIST* f = nullptr;

  // Leaves f null when the library or its export can't be found, which is what the
  // ASSERT_TRUE(m.f) checks rely on.
  explicit Module(const fs::path& path) {
    lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) return;
    auto get = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(lib, "C_GetFunctionList"));
    if (get) get(&f);
  }
  // C_Finalize has to come before dlclose, since its code lives in the library being unloaded.
  ~Module() {
    if (f) f->C_Finalize(nullptr);
    // The fake starts no threads, so unloading it between tests is safe.
    if (lib) ::dlclose(lib);
  }
};

// One control file per test, named by the environment variable.
class FakeModuleTest : public ::testing::Test {
 protected:
  // Only the paths are set here; the control file doesn't exist until a test writes it. The
  // variable is process-wide, so TearDown removes it again.
  void SetUp() override {
    conf_ = dir_ / "fake.conf";
    log_ = dir_ / "calls.log";
    ::setenv(FAKE_PKCS11_CONFIG_ENV, conf_.c_str(), 1);
  }
  void TearDown() override { ::unsetenv(FAKE_PKCS11_CONFIG_ENV); }
  // Puts the log path into every config written this way, so calls made before and after a rewrite
  // land in the same log.
  void write(FakePkcs11Config& c) { c.log(log_).write(conf_); }
  std::vector<std::string> calls() const { return read_fake_pkcs11_log(log_); }

  TempDir dir_;
  fs::path conf_, log_;
};

CK_C_INITIALIZE_ARGS args_with(CK_FLAGS flags) {
  CK_C_INITIALIZE_ARGS a{};
  a.flags = flags;
  return a;
}

TEST_F(FakeModuleTest, InitialisationAnswersFollowTheArgumentsAndTheFlagWord) {
  FakePkcs11Config c;
  // Three separate answers: one for a null argument, one for an exact flag word, and one for other
  // arguments. With flags 0 the flag word 0x2 doesn't match, so the last one, CKR_CANT_LOCK,
  // applies.
  c.initialize_null(CKR_ARGUMENTS_BAD).initialize_flags(CKF_OS_LOCKING_OK, CKR_OK).initialize_args(CKR_CANT_LOCK);
  write(c);
  Module m(fake_pkcs11_path());
  ASSERT_TRUE(m.f);
  CK_C_INITIALIZE_ARGS none = args_with(0), os = args_with(CKF_OS_LOCKING_OK);
  EXPECT_EQ(m.f->C_Initialize(nullptr), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(m.f->C_Initialize(&none), CKR_CANT_LOCK);
  CK_ULONG n = 0;
  // The two refused calls must not have left the module initialised.
  EXPECT_EQ(m.f->C_GetSlotList(CK_TRUE, nullptr, &n), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(m.f->C_Initialize(&os), CKR_OK);
  // A configured CKR_OK still goes through the real state check, so repeating the call gives 0x191
  // and not a second success.
  EXPECT_EQ(m.f->C_Initialize(&os), CKR_CRYPTOKI_ALREADY_INITIALIZED);
  EXPECT_EQ(m.f->C_Initialize(nullptr), CKR_ARGUMENTS_BAD);  // the configured answer comes first
  // The first entry comes from Module's constructor. C_Finalize is absent because the log is read
  // before m is destroyed.
  const std::vector<std::string> want = {
      "C_GetFunctionList -> 0x0",        "C_Initialize NULL -> 0x7",        "C_Initialize flags=0x0 -> 0xa",
      "C_GetSlotList -> 0x190",          "C_Initialize flags=0x2 -> 0x0",   "C_Initialize flags=0x2 -> 0x191",
      "C_Initialize NULL -> 0x7"};
  EXPECT_EQ(calls(), want);
}

TEST_F(FakeModuleTest, AnAlreadyInitialisedAnswerCanBeForcedOnTheFirstCall) {
  FakePkcs11Config c;
  c.initialize_null(CKR_CRYPTOKI_ALREADY_INITIALIZED);
  write(c);
  Module m(fake_pkcs11_path());
  EXPECT_EQ(m.f->C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);
}

TEST_F(FakeModuleTest, TokenTextsArePaddedOrRawAndFlagsAreAsWritten) {
  // Leaves out CKF_RNG and CKF_LOGIN_REQUIRED, which an unconfigured slot has, so the equality
  // check below proves that flags() replaces the defaults instead of adding to them.
  const CK_FLAGS warn = CKF_TOKEN_INITIALIZED | CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED;
  FakePkcs11Config c;
  c.slot(3).label("ACME Token").serial("AB12").flags(warn).description(" Reader\tOne");
  // The literal is split because b, a and d are hex digits and would otherwise be read as part of
  // the \xfe escape. The explicit length 5 counts two raw bytes plus three letters.
  c.slot(4).label_bytes(std::string("\xff\xfe" "bad", 5)).model_bytes(std::string(16, '\0'));
  write(c);
  Module m(fake_pkcs11_path());
  ASSERT_EQ(m.f->C_Initialize(nullptr), CKR_OK);

  CK_TOKEN_INFO t{};
  ASSERT_EQ(m.f->C_GetTokenInfo(3, &t), CKR_OK);
  // These fields have a fixed width, blank padding and no terminating NUL, so the comparison takes
  // an explicit length: 10 characters plus 22 blanks make 32.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(t.label), 32), "ACME Token" + std::string(22, ' '));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(t.serialNumber), 16), "AB12" + std::string(12, ' '));
  EXPECT_EQ(t.flags, warn);
  CK_SLOT_INFO s{};
  ASSERT_EQ(m.f->C_GetSlotInfo(3, &s), CKR_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(s.slotDescription), 64), " Reader\tOne" + std::string(53, ' '));

  ASSERT_EQ(m.f->C_GetTokenInfo(4, &t), CKR_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(t.label), 32), std::string("\xff\xfe" "bad", 5) + std::string(27, ' '));
  // Sixteen zero bytes fill the field exactly, so no blanks are added, while the 5-byte label
  // above still gets 27.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(t.model), 16), std::string(16, '\0'));
  // Slot 4 sets no flags, so this is the default set.
  EXPECT_EQ(t.flags, CKF_RNG | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED);
  EXPECT_EQ(m.f->C_GetTokenInfo(9, &t), CKR_SLOT_ID_INVALID);
}

TEST_F(FakeModuleTest, ATokenMovesToAnotherSlotWhenTheFileIsRewritten) {
  FakePkcs11Config before;
  before.slot(1).serial("S1").label("Kart");
  // The slot exists but holds no token, so it counts for CK_FALSE listings and not for CK_TRUE
  // ones.
  before.slot(2).present(false);
  write(before);
  Module m(fake_pkcs11_path());
  ASSERT_EQ(m.f->C_Initialize(nullptr), CKR_OK);
  // Asks for the count first, then for the ids. The second call is skipped at zero because data()
  // of an empty vector may be null, which would turn it into another count query.
  auto present_slots = [&] {
    CK_ULONG n = 0;
    EXPECT_EQ(m.f->C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
    std::vector<CK_SLOT_ID> ids(n);
    if (n) {
      EXPECT_EQ(m.f->C_GetSlotList(CK_TRUE, ids.data(), &n), CKR_OK);
    }
    return ids;
  };
  EXPECT_EQ(present_slots(), std::vector<CK_SLOT_ID>{1});

  FakePkcs11Config after;
  after.slot(1).present(false);
  after.slot(2).serial("S1").label("Kart");
  // There is no new C_Initialize after this; the loaded module has to notice the rewritten file by
  // itself.
  write(after);
  CK_TOKEN_INFO t{};
  EXPECT_EQ(m.f->C_GetTokenInfo(1, &t), CKR_TOKEN_NOT_PRESENT);
  EXPECT_EQ(present_slots(), std::vector<CK_SLOT_ID>{2});
  CK_ULONG all = 0;
  EXPECT_EQ(m.f->C_GetSlotList(CK_FALSE, nullptr, &all), CKR_OK);
  EXPECT_EQ(all, 2u);
  CK_SLOT_ID one[1];
  // On input this is the room in the array, on output the number needed: 1 goes in, two slots
  // exist, so 2 comes back with the error.
  CK_ULONG small = 1;
  EXPECT_EQ(m.f->C_GetSlotList(CK_FALSE, one, &small), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(small, 2u);
}

// Collects the handles of one object class in batches of up to 10 and stops at an empty batch, so
// two objects take two C_FindObjects calls. C_FindObjectsFinal ends the search, which lets the
// same session start another one.
std::vector<CK_OBJECT_HANDLE> find_all(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, CK_OBJECT_CLASS cls) {
  CK_ATTRIBUTE t{CKA_CLASS, &cls, sizeof cls};
  std::vector<CK_OBJECT_HANDLE> out;
  EXPECT_EQ(f->C_FindObjectsInit(s, &t, 1), CKR_OK);
  CK_OBJECT_HANDLE h[10];
  CK_ULONG n = 0;
  do {
    EXPECT_EQ(f->C_FindObjects(s, h, 10, &n), CKR_OK);
    out.insert(out.end(), h, h + n);
  } while (n);
  EXPECT_EQ(f->C_FindObjectsFinal(s), CKR_OK);
  return out;
}

TEST_F(FakeModuleTest, CertificatesComeWithTheirValueAndOptionalId) {
  write_file(dir_ / "c.der", std::string("\x30\x03\x02\x01\x05", 5));
  FakePkcs11Config c;
  c.slot(5).cert_file(std::string("\xa1", 1), dir_ / "c.der", "first").cert_bytes(std::nullopt, std::string("xyz"));
  write(c);
  Module m(fake_pkcs11_path());
  ASSERT_EQ(m.f->C_Initialize(nullptr), CKR_OK);
  CK_SESSION_HANDLE s = 0;
  // PKCS #11 requires CKF_SERIAL_SESSION on every open, so flags of 0 must be refused.
  EXPECT_EQ(m.f->C_OpenSession(5, 0, nullptr, nullptr, &s), CKR_SESSION_PARALLEL_NOT_SUPPORTED);
  ASSERT_EQ(m.f->C_OpenSession(5, CKF_SERIAL_SESSION, nullptr, nullptr, &s), CKR_OK);
  auto certs = find_all(m.f, s, CKO_CERTIFICATE);
  // Handles follow the order in which objects were added. The slot is number 5 yet they start at
  // 1001, so the thousands don't come from the slot id.
  ASSERT_EQ(certs, (std::vector<CK_OBJECT_HANDLE>{1001, 1002}));

  // Null value pointers make the first call report lengths only. Those lengths stay in the array
  // and serve as the buffer sizes for the second call.
  CK_ATTRIBUTE a[2] = {{CKA_VALUE, nullptr, 0}, {CKA_ID, nullptr, 0}};
  ASSERT_EQ(m.f->C_GetAttributeValue(s, certs[0], a, 2), CKR_OK);
  ASSERT_EQ(a[0].ulValueLen, 5u);
  ASSERT_EQ(a[1].ulValueLen, 1u);
  std::string value(5, '\0'), id(1, '\0');
  a[0].pValue = value.data();
  a[1].pValue = id.data();
  ASSERT_EQ(m.f->C_GetAttributeValue(s, certs[0], a, 2), CKR_OK);
  EXPECT_EQ(value, std::string("\x30\x03\x02\x01\x05", 5));
  EXPECT_EQ(id, "\xa1");

  CK_ATTRIBUTE b[2] = {{CKA_VALUE, nullptr, 0}, {CKA_ID, nullptr, 0}};
  // One missing attribute fails the call as a whole, but the others are still answered: the value
  // reports 3 bytes, and the absent id is marked unavailable.
  EXPECT_EQ(m.f->C_GetAttributeValue(s, certs[1], b, 2), CKR_ATTRIBUTE_TYPE_INVALID);
  EXPECT_EQ(b[0].ulValueLen, 3u);
  EXPECT_EQ(b[1].ulValueLen, CK_UNAVAILABLE_INFORMATION);
  EXPECT_EQ(m.f->C_CloseSession(s), CKR_OK);
}

TEST_F(FakeModuleTest, PerSlotAnswersReplaceTheWork) {
  FakePkcs11Config c;
  c.slot(1).token_info_rv(CKR_GENERAL_ERROR).slot_info_rv(CKR_DEVICE_ERROR);
  c.slot(2).open_session_rv(CKR_DEVICE_ERROR);
  c.slot(3).find_rv(CKR_FUNCTION_FAILED);
  write(c);
  Module m(fake_pkcs11_path());
  ASSERT_EQ(m.f->C_Initialize(nullptr), CKR_OK);
  CK_TOKEN_INFO t{};
  CK_SLOT_INFO si{};
  EXPECT_EQ(m.f->C_GetTokenInfo(1, &t), CKR_GENERAL_ERROR);
  EXPECT_EQ(m.f->C_GetSlotInfo(1, &si), CKR_DEVICE_ERROR);
  CK_SESSION_HANDLE s = 0;
  EXPECT_EQ(m.f->C_OpenSession(2, CKF_SERIAL_SESSION, nullptr, nullptr, &s), CKR_DEVICE_ERROR);
  // find_rv affects the search alone, so opening the session on this slot must still succeed.
  ASSERT_EQ(m.f->C_OpenSession(3, CKF_SERIAL_SESSION, nullptr, nullptr, &s), CKR_OK);
  CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
  CK_ATTRIBUTE tmpl{CKA_CLASS, &cls, sizeof cls};
  EXPECT_EQ(m.f->C_FindObjectsInit(s, &tmpl, 1), CKR_FUNCTION_FAILED);
}

// Writes the new private key unencrypted for the module to load, and returns the same key for
// verifying. The caller owns it and must free it. The size is passed as size_t because the
// function is variadic and reads exactly that type.
EVP_PKEY* write_key(const fs::path& pem, bool rsa) {
  EVP_PKEY* k = rsa ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048})
                    : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  FILE* f = std::fopen(pem.c_str(), "w");
  PEM_write_PrivateKey(f, k, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  return k;
}

// Checks a signature over data exactly as given. No digest is set on the context, so the caller
// passes a DigestInfo for RSA and a bare digest for EC.
bool verify(EVP_PKEY* k, bool rsa, const std::string& data, const std::vector<unsigned char>& sig) {
  std::vector<unsigned char> der = sig;
  if (!rsa) {  // r||s back to the DER form OpenSSL verifies
    ECDSA_SIG* es = ECDSA_SIG_new();
    // The 64 bytes split into two 32-byte numbers, which fits P-256 only. ECDSA_SIG_set0 takes
    // ownership of both, so freeing es frees them too.
    ECDSA_SIG_set0(es, BN_bin2bn(sig.data(), 32, nullptr), BN_bin2bn(sig.data() + 32, 32, nullptr));
    unsigned char* p = nullptr;
    // With p null, OpenSSL allocates the output buffer itself, hence the OPENSSL_free after the
    // copy.
    int n = i2d_ECDSA_SIG(es, &p);
    der.assign(p, p + n);
    OPENSSL_free(p);
    ECDSA_SIG_free(es);
  }
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(k, nullptr);
  bool ok = EVP_PKEY_verify_init(ctx) == 1;
  if (rsa) ok = ok && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1;
  ok = ok && EVP_PKEY_verify(ctx, der.data(), der.size(), reinterpret_cast<const unsigned char*>(data.data()),
                             data.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

TEST_F(FakeModuleTest, LoginGuardsThePrivateKeysAndSigningIsReal) {
  EVP_PKEY* rsa = write_key(dir_ / "rsa.pem", true);
  EVP_PKEY* ec = write_key(dir_ / "ec.pem", false);
  FakePkcs11Config c;
  c.slot(1).pin("1234").rsa_key("\x01", dir_ / "rsa.pem", "r").ec_key("\x02", dir_ / "ec.pem");
  write(c);
  Module m(fake_pkcs11_path());
  ASSERT_EQ(m.f->C_Initialize(nullptr), CKR_OK);
  CK_SESSION_HANDLE s = 0;
  ASSERT_EQ(m.f->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &s), CKR_OK);
  // Before login the search succeeds and finds nothing; find_all itself expects CKR_OK.
  EXPECT_TRUE(find_all(m.f, s, CKO_PRIVATE_KEY).empty());
  std::string wrong = "0000", right = "1234";
  EXPECT_EQ(m.f->C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(wrong.data()), 4), CKR_PIN_INCORRECT);
  ASSERT_EQ(m.f->C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(right.data()), 4), CKR_OK);
  // The keys come back in the order they were configured, RSA then EC, and the loop below indexes
  // them that way.
  auto keys = find_all(m.f, s, CKO_PRIVATE_KEY);
  ASSERT_EQ(keys.size(), 2u);

  // A DigestInfo for SHA-256 followed by 32 bytes, and a bare 32-byte digest.
  const std::string digest(32, '\x42');
  // CKM_RSA_PKCS only pads its input, so the DigestInfo prefix has to be supplied here. The
  // explicit 19 is needed because the prefix contains a zero byte that would end the string early.
  const std::string info = std::string("\x30\x31\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01\x05\x00\x04\x20", 19) + digest;
  for (bool is_rsa : {true, false}) {
    SCOPED_TRACE(is_rsa ? "rsa" : "ec");
    CK_MECHANISM mech{is_rsa ? CKM_RSA_PKCS : CKM_ECDSA, nullptr, 0};
    CK_MECHANISM wrong_mech{is_rsa ? CKM_ECDSA : CKM_RSA_PKCS, nullptr, 0};
    const CK_OBJECT_HANDLE key = keys[is_rsa ? 0 : 1];
    // A refused C_SignInit must leave no operation active, or the correct one that follows would
    // fail.
    EXPECT_EQ(m.f->C_SignInit(s, &wrong_mech, key), CKR_KEY_TYPE_INCONSISTENT);
    ASSERT_EQ(m.f->C_SignInit(s, &mech, key), CKR_OK);
    const std::string& data = is_rsa ? info : digest;
    CK_ULONG len = 0;
    // Asking for the length with a null buffer keeps the operation active, so the second C_Sign
    // needs no new C_SignInit. A 2048-bit RSA key gives 2048 / 8 = 256 bytes, and P-256 gives 2 *
    // 32 = 64.
    ASSERT_EQ(m.f->C_Sign(s, (CK_BYTE_PTR)data.data(), data.size(), nullptr, &len), CKR_OK);
    EXPECT_EQ(len, is_rsa ? 256u : 64u);
    std::vector<unsigned char> sig(len);
    ASSERT_EQ(m.f->C_Sign(s, (CK_BYTE_PTR)data.data(), data.size(), sig.data(), &len), CKR_OK);
    EXPECT_TRUE(verify(is_rsa ? rsa : ec, is_rsa, data, sig));
  }
  EVP_PKEY_free(rsa);
  EVP_PKEY_free(ec);
  // The PIN was passed to C_Login twice over this test's log, once wrong and once right; the right
  // one must not show up in any line.
  for (const auto& line : calls()) EXPECT_EQ(line.find("1234"), std::string::npos) << line;
}

TEST_F(FakeModuleTest, LoginAndSignAnswersCanBeFixed) {
  FakePkcs11Config c;
  // These keys have no PEM file, which is enough where the answer is fixed or the call stops
  // before real signing.
  c.slot(1).login_rv(CKR_PIN_LOCKED).rsa_key("\x01");
  c.slot(2).sign_rv(CKR_DEVICE_ERROR).rsa_key("\x01");
  c.slot(3).signature("\x01\x02\x03").ec_key("\x01");
  write(c);
  Module m(fake_pkcs11_path());
  ASSERT_EQ(m.f->C_Initialize(nullptr), CKR_OK);
  std::string pin = "1234";
  auto* p = reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data());
  CK_SESSION_HANDLE s1 = 0, s2 = 0, s3 = 0;
  ASSERT_EQ(m.f->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &s1), CKR_OK);
  EXPECT_EQ(m.f->C_Login(s1, CKU_USER, p, 4), CKR_PIN_LOCKED);
  CK_MECHANISM rsa{CKM_RSA_PKCS, nullptr, 0}, ecdsa{CKM_ECDSA, nullptr, 0};
  // The fixed login answer also means no login took place, so the key stays unusable even when its
  // handle is known.
  EXPECT_EQ(m.f->C_SignInit(s1, &rsa, 1001), CKR_USER_NOT_LOGGED_IN);

  ASSERT_EQ(m.f->C_OpenSession(2, CKF_SERIAL_SESSION, nullptr, nullptr, &s2), CKR_OK);
  // This slot sets no pin(), and the login is accepted.
  ASSERT_EQ(m.f->C_Login(s2, CKU_USER, p, 4), CKR_OK);
  ASSERT_EQ(m.f->C_SignInit(s2, &rsa, 2001), CKR_OK);
  unsigned char out[512];
  CK_ULONG len = sizeof out;
  // sign_rv takes effect in C_Sign, not in the C_SignInit before it, which still returns CKR_OK.
  EXPECT_EQ(m.f->C_Sign(s2, out, 32, out, &len), CKR_DEVICE_ERROR);

  ASSERT_EQ(m.f->C_OpenSession(3, CKF_SERIAL_SESSION, nullptr, nullptr, &s3), CKR_OK);
  ASSERT_EQ(m.f->C_Login(s3, CKU_USER, p, 4), CKR_OK);
  ASSERT_EQ(m.f->C_SignInit(s3, &ecdsa, 3001), CKR_OK);
  // C_Sign uses len for both room and result, so it is set back to the full size after the
  // previous call.
  len = sizeof out;
  ASSERT_EQ(m.f->C_Sign(s3, out, 32, out, &len), CKR_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), len), "\x01\x02\x03");
}

// Has the layout of CK_INTERFACE from PKCS #11 3.0. The module fills in a pointer to its own
// structure, so member order and types must stay as they are.
struct CkInterface {
  CK_CHAR* name;
  void* functions;
  CK_FLAGS flags;
};
using GetInterfaceFn = CK_RV (*)(CK_UTF8CHAR_PTR, CK_VERSION_PTR, CkInterface**, CK_FLAGS);

TEST_F(FakeModuleTest, TheInterfaceExportIsPresentOnlyInTheFullBuild) {
  FakePkcs11Config c;
  write(c);
  {
    Module full(fake_pkcs11_path());
    auto get = reinterpret_cast<GetInterfaceFn>(::dlsym(full.lib, "C_GetInterface"));
    ASSERT_TRUE(get);
    CkInterface* i = nullptr;
    // A null name and a null version ask for the module's default interface.
    ASSERT_EQ(get(nullptr, nullptr, &i, 0), CKR_OK);
    EXPECT_STREQ(reinterpret_cast<char*>(i->name), "PKCS 11");
    auto* list = static_cast<CK_FUNCTION_LIST*>(i->functions);
    EXPECT_EQ(list->version.major, 3);
    EXPECT_EQ(list->C_Initialize(nullptr), CKR_OK);

    FakePkcs11Config v2;
    v2.interface(FakeInterface::V2);
    write(v2);
    ASSERT_EQ(get(nullptr, nullptr, &i, 0), CKR_OK);
    EXPECT_EQ(static_cast<CK_FUNCTION_LIST*>(i->functions)->version.major, 2);
    CK_VERSION want3{3, 0};
    // Asking for 3.0 by name of version is refused once the file offers only the version 2
    // interface.
    EXPECT_EQ(get(nullptr, &want3, &i, 0), CKR_ARGUMENTS_BAD);

    FakePkcs11Config fail;
    fail.interface_fail(CKR_GENERAL_ERROR);
    write(fail);
    EXPECT_EQ(get(nullptr, nullptr, &i, 0), CKR_GENERAL_ERROR);
  }
  // The full module is already unloaded here. The control file still holds the interface_fail
  // setting, and the function list loads regardless.
  Module v2(fake_pkcs11_v2_path());
  ASSERT_TRUE(v2.f);
  EXPECT_EQ(::dlsym(v2.lib, "C_GetInterface"), nullptr);
}

TEST_F(FakeModuleTest, FunctionListAnswersAndNullEntries) {
  FakePkcs11Config c;
  c.null_function("C_GetTokenInfo").null_function("C_Initialize");
  write(c);
  {
    Module m(fake_pkcs11_path());
    ASSERT_TRUE(m.f);
    EXPECT_EQ(m.f->C_Initialize, nullptr);
    EXPECT_EQ(m.f->C_GetTokenInfo, nullptr);
    EXPECT_NE(m.f->C_GetSlotList, nullptr);
    // C_Initialize was null and never ran, so the destructor is kept from calling C_Finalize.
    m.f = nullptr;
  }
  // Used in place of Module because these cases need the return code and their own starting value
  // for the output pointer. The library is unloaded before returning, so a list obtained here must
  // not be called.
  auto get_list = [](const fs::path& p, CK_FUNCTION_LIST** out) {
    void* lib = ::dlopen(p.c_str(), RTLD_NOW | RTLD_LOCAL);
    auto get = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(lib, "C_GetFunctionList"));
    CK_RV rv = get(out);
    ::dlclose(lib);
    return rv;
  };
  FakePkcs11Config rv;
  rv.function_list_rv(CKR_HOST_MEMORY);
  write(rv);
  CK_FUNCTION_LIST* list = nullptr;
  EXPECT_EQ(get_list(fake_pkcs11_v2_path(), &list), CKR_HOST_MEMORY);
  FakePkcs11Config null_list;
  null_list.function_list_null();
  write(null_list);
  // Any non-null address will do, and it is never dereferenced. It shows that the module stored
  // null itself and didn't just leave the pointer alone.
  list = reinterpret_cast<CK_FUNCTION_LIST*>(this);
  EXPECT_EQ(get_list(fake_pkcs11_v2_path(), &list), CKR_OK);
  EXPECT_EQ(list, nullptr);
}

TEST_F(FakeModuleTest, ANamedCallSleepsCrashesExitsOrAnswersAsTold) {
  FakePkcs11Config sleepy;
  // A sleep only delays the call, which then does its normal work and finds one slot; call_rv
  // replaces the work with the given code.
  sleepy.call_sleep("C_GetSlotList", 300).call_rv("C_GetTokenInfo", CKR_DEVICE_REMOVED).slot(1);
  write(sleepy);
  Module m(fake_pkcs11_path());
  ASSERT_EQ(m.f->C_Initialize(nullptr), CKR_OK);
  CK_ULONG n = 0;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(m.f->C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));
  EXPECT_EQ(n, 1u);
  CK_TOKEN_INFO t{};
  EXPECT_EQ(m.f->C_GetTokenInfo(1, &t), CKR_DEVICE_REMOVED);

  // "fast": the child is a fork of this test, so the folder it would otherwise
  // make for itself (and leave behind when it dies) is never made.
  GTEST_FLAG_SET(death_test_style, "fast");
  FakePkcs11Config segv;
  segv.call_segv("C_GetSlotList");
  write(segv);
  // Runs in a forked child that inherits the loaded, initialised module, so the crash leaves this
  // process able to go on with the next cases.
  EXPECT_EXIT(m.f->C_GetSlotList(CK_TRUE, nullptr, &n), ::testing::KilledBySignal(SIGSEGV), "");
  FakePkcs11Config abrt;
  abrt.call_abort("C_OpenSession");
  write(abrt);
  CK_SESSION_HANDLE s;
  EXPECT_EXIT(m.f->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &s), ::testing::KilledBySignal(SIGABRT),
              "");
  FakePkcs11Config ex;
  ex.call_exit("C_Initialize", 7);
  write(ex);
  // The module is already initialised at this point, so exit code 7 also shows that the configured
  // action comes before the state check.
  EXPECT_EXIT(m.f->C_Initialize(nullptr), ::testing::ExitedWithCode(7), "");
}

TEST_F(FakeModuleTest, ABrokenControlFileFailsEveryCallWithItsLine) {
  // Written as raw text because the test needs a setting the module doesn't know. It sits on the
  // second line, which the expected message must name.
  write_file(conf_, "slot 1\nbogus setting\n");
  Module m(fake_pkcs11_path());
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(m.f->C_Initialize(nullptr), CKR_GENERAL_ERROR);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("fake.conf:2: unknown setting 'bogus'"), std::string::npos);
  // C_Initialize failed, so the destructor should only unload the library.
  m.f = nullptr;
}

TEST_F(FakeModuleTest, WithoutTheVariableTheFileBesideTheModuleCounts) {
  ::unsetenv(FAKE_PKCS11_CONFIG_ENV);
  // Loading a copy from the temporary folder lets the test place a control file next to it without
  // touching the folder of the built module.
  const fs::path copy = dir_ / "libakisp11.so";
  fs::copy_file(fake_pkcs11_path(), copy);
  FakePkcs11Config c;
  c.slot(42).label("Beside");
  // The suffix is added to the whole file name, giving libakisp11.so.conf. The fixture's write()
  // isn't used since it would write to conf_ instead.
  c.write(copy.string() + ".conf");
  Module m(copy);
  ASSERT_EQ(m.f->C_Initialize(nullptr), CKR_OK);
  CK_SLOT_ID id = 0;
  CK_ULONG n = 1;
  ASSERT_EQ(m.f->C_GetSlotList(CK_TRUE, &id, &n), CKR_OK);
  EXPECT_EQ(id, 42u);
}

}  // namespace
}  // namespace ravlek::test
