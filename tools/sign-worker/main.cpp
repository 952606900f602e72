// sign-worker: loads one PKCS#11 module, logs in to the token in one slot with
// the PIN it reads from standard input, and either signs a digest with the
// private key of a given CKA_ID or only checks the PIN.
//
//   sign-worker --proto=2 MODULE DIGEST_HEX CKAID_HEX KEYTYPE SLOT
//   sign-worker --proto=2 MODULE VERIFY_ONLY "" "" SLOT
//   environment: RAVLEK_EXPECT_TOKEN = hex(serial) ":" hex(label)
//
// The protocol line goes out first; standard input is read only after it.
// Exit codes: 0 success, 3 login refused, 4 PKCS#11 error, 5 module not
// admitted or not loadable, 6 key not found or not unique, 7 unsupported key
// type, 8 digest length does not fit the key, 9 bad command line,
// 10 another token in the slot. Nothing here ever prints or keeps the PIN.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sign_worker.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  const char* expect = std::getenv("RAVLEK_EXPECT_TOKEN");
  int code = ravlek::signworker::run(args, expect ? std::optional<std::string>(expect) : std::nullopt,
                                     stdin, stdout, stderr);
  std::fflush(stdout);
  return code;
}
