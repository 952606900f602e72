// The yardstick of the token-flags child in child_start_bench: a program
// linked against nothing but libc and libcrypto that does the child's work by
// hand: hash the module file (admission), load and initialise it, read the
// slot's token flags, and print them between the child's markers.
//   bare-token-flags <module path> <slot id>
#include <dlfcn.h>
#include <p11-kit/pkcs11.h>

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  std::string module;
  if (std::FILE* m = std::fopen(argv[1], "rb")) {
    char buf[1 << 16];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, m)) > 0) module.append(buf, n);
    std::fclose(m);
  }
  unsigned char md[32];
  unsigned int md_len = 0;
  EVP_Digest(module.data(), module.size(), md, &md_len, EVP_sha256(), nullptr);

  void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!lib) return 3;
  auto get = reinterpret_cast<CK_RV (*)(CK_FUNCTION_LIST_PTR_PTR)>(dlsym(lib, "C_GetFunctionList"));
  CK_FUNCTION_LIST_PTR f = nullptr;
  if (!get || get(&f) != CKR_OK) return 3;
  CK_C_INITIALIZE_ARGS init{};
  init.flags = CKF_OS_LOCKING_OK;
  if (f->C_Initialize(&init) != CKR_OK) return 3;
  CK_TOKEN_INFO info{};
  if (f->C_GetTokenInfo(std::strtoull(argv[2], nullptr, 10), &info) != CKR_OK) return 4;
  std::printf("<<RAVLEK_MODULE_LOADED>><<RAVLEK_FLAGS_BEGIN>>{\"flags\":%lu}<<RAVLEK_FLAGS_END>>\n", info.flags);
  std::fflush(stdout);
  return 0;  // the module stays initialised until the process ends, as in the child
}
