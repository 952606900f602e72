// The PIN type: its bytes are zero before any buffer of it is released, a
// moved-from value holds nothing, and no text form shows the PIN.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ravlek/core/signing/pin.hpp"

namespace ravlek::core {
namespace {

struct Released {
  std::size_t capacity;
  bool all_zero;
};
std::vector<Released> g_released;

void observe(const std::uint8_t* buf, std::size_t cap) {
  g_released.push_back({cap, std::all_of(buf, buf + cap, [](std::uint8_t b) { return b == 0; })});
}

class SecretPinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_released.clear();
    SecretPin::set_release_observer(&observe);
  }
  void TearDown() override { SecretPin::set_release_observer(nullptr); }
};

TEST_F(SecretPinTest, EveryReleasedBufferIsZeroOnEveryPath) {
  {
    SecretPin a{std::string_view("12ş456")};
    EXPECT_EQ(a.view(), "12ş456");
    EXPECT_EQ(a.size(), 7u);

    SecretPin b = std::move(a);  // moves the buffer, copies nothing
    EXPECT_TRUE(a.empty());      // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(a.bytes().data(), nullptr);
    EXPECT_EQ(b.view(), "12ş456");

    SecretPin c{std::string_view("999999")};
    c = std::move(b);  // c's old buffer is wiped and released here
    ASSERT_EQ(g_released.size(), 1u);
    EXPECT_EQ(c.view(), "12ş456");

    SecretPin d = c.clone();
    c.wipe();
    c.wipe();  // twice is harmless
    EXPECT_TRUE(c.empty());
    EXPECT_EQ(d.view(), "12ş456");
  }  // d released by its destructor
  ASSERT_EQ(g_released.size(), 3u);
  for (const auto& r : g_released) {
    EXPECT_TRUE(r.all_zero);
    EXPECT_GT(r.capacity, 0u);
  }
}

TEST_F(SecretPinTest, TakeWipesTheWholeSourceString) {
  // Long enough to live on the heap, and with spare capacity past its length.
  std::string source = "1234567890123456789012345678901234567890";
  source.reserve(200);
  const char* buffer = source.data();
  const std::size_t capacity = source.capacity();
  SecretPin pin = SecretPin::take(source);
  EXPECT_EQ(pin.view(), "1234567890123456789012345678901234567890");
  EXPECT_TRUE(source.empty());
  // clear() keeps the buffer, so it can still be read through the string.
  ASSERT_EQ(source.data(), buffer);
  EXPECT_TRUE(std::all_of(buffer, buffer + capacity, [](char c) { return c == 0; }));
}

TEST_F(SecretPinTest, EmptyPinOwnsNothingAndDebugNeverShowsThePin) {
  SecretPin empty{std::string_view("")};
  EXPECT_TRUE(empty.empty());
  SecretPin pin{std::string_view("4711")};
  EXPECT_EQ(debug(pin), "SecretPin(len=4)");
  EXPECT_EQ(debug(empty), "SecretPin(len=0)");
}

}  // namespace
}  // namespace ravlek::core
