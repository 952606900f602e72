// The yardstick of the helper's own start in child_start_bench: an empty C++
// program that maps libcrypto (one call keeps it a real dependency).
#include <openssl/crypto.h>

int main() { return OPENSSL_version_major() >= 3 ? 0 : 1; }
