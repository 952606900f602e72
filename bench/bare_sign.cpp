// A yardstick of sign_flow_bench: a program linked against nothing but libc
// and libcrypto that does sign-worker's work by hand: hash the module file
// (admission), write the protocol line, read the PIN from standard input to
// its end, load and initialise the module, check the slot's token against
// RAVLEK_EXPECT_TOKEN, log in, find the one private key with the CKA_ID and
// sign the SHA-256 DigestInfo of the digest with CKM_RSA_PKCS, then print
// the signature as one line of base64. Its command line is sign-worker's,
// so that the same client runs both:
//   bare-sign --proto=2 <module path> <digest hex> <ckaid hex> rsa <slot id>
#include <dlfcn.h>
#include <p11-kit/pkcs11.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::string hex(const unsigned char* p, std::size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

std::vector<unsigned char> unhex(const std::string& s) {
  std::vector<unsigned char> out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(std::stoi(s.substr(i, 2), nullptr, 16));
  return out;
}

std::string trimmed(const unsigned char* p, std::size_t n) {
  while (n > 0 && p[n - 1] == ' ') --n;
  return std::string(reinterpret_cast<const char*>(p), n);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) return 9;
  const char* module_path = argv[2];
  std::string module;
  if (std::FILE* m = std::fopen(module_path, "rb")) {
    char buf[1 << 16];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, m)) > 0) module.append(buf, n);
    std::fclose(m);
  }
  unsigned char md[32];
  unsigned int md_len = 0;
  EVP_Digest(module.data(), module.size(), md, &md_len, EVP_sha256(), nullptr);

  std::printf("<<RAVLEK_SIGN_PROTO_2>>\n");
  std::fflush(stdout);
  std::string pin;
  char c;
  while (::read(0, &c, 1) == 1) pin.push_back(c);

  void* lib = dlopen(module_path, RTLD_NOW | RTLD_LOCAL);
  if (!lib) return 5;
  auto get = reinterpret_cast<CK_RV (*)(CK_FUNCTION_LIST_PTR_PTR)>(dlsym(lib, "C_GetFunctionList"));
  CK_FUNCTION_LIST_PTR f = nullptr;
  if (!get || get(&f) != CKR_OK) return 5;
  CK_C_INITIALIZE_ARGS init{};
  init.flags = CKF_OS_LOCKING_OK;
  if (f->C_Initialize(&init) != CKR_OK) return 5;
  const CK_SLOT_ID slot = std::strtoull(argv[6], nullptr, 10);
  CK_TOKEN_INFO info{};
  if (f->C_GetTokenInfo(slot, &info) != CKR_OK) return 10;
  const std::string serial = trimmed(info.serialNumber, sizeof info.serialNumber);
  const std::string label = trimmed(info.label, sizeof info.label);
  const char* expect = std::getenv("RAVLEK_EXPECT_TOKEN");
  if (expect && hex(reinterpret_cast<const unsigned char*>(serial.data()), serial.size()) + ":" +
                        hex(reinterpret_cast<const unsigned char*>(label.data()), label.size()) !=
                    expect)
    return 10;
  CK_SESSION_HANDLE s = 0;
  if (f->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &s) != CKR_OK) return 4;
  if (f->C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()), pin.size()) != CKR_OK) return 3;
  std::vector<unsigned char> id = unhex(argv[4]);
  CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
  CK_ATTRIBUTE tmpl[2] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_ID, id.data(), id.size()}};
  f->C_FindObjectsInit(s, tmpl, 2);
  std::vector<CK_OBJECT_HANDLE> keys;
  for (;;) {
    CK_OBJECT_HANDLE h[4];
    CK_ULONG got = 0;
    if (f->C_FindObjects(s, h, 4, &got) != CKR_OK || got == 0) break;
    keys.insert(keys.end(), h, h + got);
  }
  f->C_FindObjectsFinal(s);
  if (keys.size() != 1) return 6;
  // DER DigestInfo prefix of SHA-256, then the digest.
  std::vector<unsigned char> data = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                     0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  const std::vector<unsigned char> digest = unhex(argv[3]);
  data.insert(data.end(), digest.begin(), digest.end());
  CK_MECHANISM mech{CKM_RSA_PKCS, nullptr, 0};
  if (f->C_SignInit(s, &mech, keys[0]) != CKR_OK) return 4;
  CK_ULONG sig_len = 0;
  if (f->C_Sign(s, data.data(), data.size(), nullptr, &sig_len) != CKR_OK) return 4;
  std::vector<unsigned char> sig(sig_len);
  if (f->C_Sign(s, data.data(), data.size(), sig.data(), &sig_len) != CKR_OK) return 4;
  std::string b64(4 * ((sig_len + 2) / 3) + 1, '\0');
  b64.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), sig.data(), int(sig_len)));
  f->C_Logout(s);
  f->C_CloseSession(s);
  std::printf("%s\n", b64.c_str());
  std::fflush(stdout);
  return 0;
}
