// The yardstick of child_start_bench: a program linked against nothing but
// libc and libcrypto that does the certificate-list child's work by hand:
// hash the module file (admission), load and initialise it, list every
// token's certificates with their CKA_ID, decode each certificate, hash its
// DER, and print one line of JSON between the child's markers.
//   bare-list-certs <module path>
#include <dlfcn.h>
#include <p11-kit/pkcs11.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdio>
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

std::string sha256_hex(const std::string& bytes) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  return hex(md, len);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::string module;
  if (std::FILE* m = std::fopen(argv[1], "rb")) {
    char buf[1 << 16];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, m)) > 0) module.append(buf, n);
    std::fclose(m);
  }
  const std::string module_hash = sha256_hex(module);

  void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!lib) return 3;
  auto get = reinterpret_cast<CK_RV (*)(CK_FUNCTION_LIST_PTR_PTR)>(dlsym(lib, "C_GetFunctionList"));
  CK_FUNCTION_LIST_PTR f = nullptr;
  if (!get || get(&f) != CKR_OK) return 3;
  CK_C_INITIALIZE_ARGS init{};
  init.flags = CKF_OS_LOCKING_OK;
  if (f->C_Initialize(&init) != CKR_OK) return 3;
  CK_ULONG count = 0;
  f->C_GetSlotList(CK_TRUE, nullptr, &count);
  std::vector<CK_SLOT_ID> slots(count);
  f->C_GetSlotList(CK_TRUE, slots.data(), &count);
  std::string json = "[";
  for (CK_ULONG i = 0; i < count; ++i) {
    CK_TOKEN_INFO info{};
    f->C_GetTokenInfo(slots[i], &info);
    CK_SESSION_HANDLE s = 0;
    if (f->C_OpenSession(slots[i], CKF_SERIAL_SESSION, nullptr, nullptr, &s) != CKR_OK) continue;
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_ATTRIBUTE tmpl{CKA_CLASS, &cls, sizeof cls};
    f->C_FindObjectsInit(s, &tmpl, 1);
    CK_OBJECT_HANDLE h[64];
    CK_ULONG got = 0;
    f->C_FindObjects(s, h, 64, &got);
    f->C_FindObjectsFinal(s);
    for (CK_ULONG k = 0; k < got; ++k) {
      CK_ATTRIBUTE a[2] = {{CKA_VALUE, nullptr, 0}, {CKA_ID, nullptr, 0}};
      f->C_GetAttributeValue(s, h[k], a, 2);
      std::string der(a[0].ulValueLen, '\0'), id(a[1].ulValueLen, '\0');
      a[0].pValue = der.data();
      a[1].pValue = id.data();
      f->C_GetAttributeValue(s, h[k], a, 2);
      const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
      X509* x = d2i_X509(nullptr, &p, long(der.size()));
      char subject[512] = "";
      if (x) X509_NAME_oneline(X509_get_subject_name(x), subject, sizeof subject);
      X509_free(x);
      if (json.size() > 1) json += ",";
      json += "{\"thumbprint\":\"" + sha256_hex(der) + "\",\"ckaid\":\"" +
              hex(reinterpret_cast<const unsigned char*>(id.data()), id.size()) + "\",\"subject\":\"" + subject +
              "\",\"der_len\":" + std::to_string(der.size()) + "}";
    }
    f->C_CloseSession(s);
  }
  json += "]";
  std::printf("<<RAVLEK_MODULE_LOADED>><<RAVLEK_LIST_JSON_BEGIN>>%s<<RAVLEK_LIST_JSON_END>>\n", json.c_str());
  std::fflush(stdout);
  (void)module_hash;
  return 0;  // the module stays initialised until the process ends, as in the child
}
