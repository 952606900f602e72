/*
 * Pins down the SHA-256 hex texts and how take_openssl_error turns OpenSSL's error queue into one
 * text. The queue belongs to the thread and outlives a call, so queue_two_errors clears it before
 * filling it, and each take must leave it empty for the next step.
 */
#include "ravlek/core/base/openssl.hpp"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <string>

namespace ravlek::core {
namespace {

TEST(Sha256Hex, IsTheLowercaseDigestOfTheBytes) {
  EXPECT_EQ(sha256_hex(std::string_view("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex(std::string_view("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const std::vector<std::uint8_t> abc{'a', 'b', 'c'};
  EXPECT_EQ(sha256_hex(abc), sha256_hex(std::string_view("abc")));
}

// Two failures queued: a DER that does not decode, then a PEM read of nothing.
void queue_two_errors() {
  ERR_clear_error();
  // The SEQUENCE header announces three content bytes but two follow, so d2i_X509 fails and queues
  // its own errors ahead of the PEM one.
  const unsigned char junk[] = {0x30, 0x03, 0x02, 0x01};
  const unsigned char* p = junk;
  X509Ptr cert(d2i_X509(nullptr, &p, sizeof junk));
  ASSERT_FALSE(cert);
  ERR_raise(ERR_LIB_PEM, PEM_R_NO_START_LINE);
}

TEST(OpenSslError, TakesTheOldestOrTheNewestAndEmptiesTheQueue) {
  queue_two_errors();
  auto oldest = take_openssl_error(OpenSslErrorPick::Oldest);
  ASSERT_TRUE(oldest);
  EXPECT_EQ(oldest->find("no start line"), std::string::npos) << *oldest;
  EXPECT_EQ(ERR_peek_error(), 0u);

  queue_two_errors();
  auto newest = take_openssl_error(OpenSslErrorPick::Newest);
  ASSERT_TRUE(newest);
  EXPECT_NE(newest->find("no start line"), std::string::npos) << *newest;
  EXPECT_EQ(ERR_peek_error(), 0u);

  // The take before this one emptied the queue, so there is no text to return.
  EXPECT_FALSE(take_openssl_error(OpenSslErrorPick::Newest));
}

}  // namespace
}  // namespace ravlek::core
