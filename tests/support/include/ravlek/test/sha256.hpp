#pragma once
#include <string>
#include <string_view>

namespace ravlek::test {

// SHA-256 of `bytes` as 64 lowercase hexadecimal digits: what config.json's
// approvals and the certificate thumbprints hold. Computed apart from the
// code under test, so a test does not check that code against itself.
std::string sha256_hex(std::string_view bytes);

}  // namespace ravlek::test
