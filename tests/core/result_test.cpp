/*
 * Checks that Result passes a move-only value or an error through intact, also when its value type
 * is void, and that IoError takes its kind and text from errno.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ravlek/core/base/io_error.hpp"
#include "ravlek/result.hpp"

using ravlek::Result;

namespace {

Result<std::unique_ptr<int>, std::string> make(bool good) {
  if (good) return std::make_unique<int>(7);
  return ravlek::fail(std::string("nope"));
}

Result<void, int> check(int v) {
  if (v < 0) return ravlek::fail(v);
  return ravlek::ok;
}

}  // namespace

TEST(Result, CarriesMoveOnlyValuesAndErrors) {
  auto a = make(true);
  ASSERT_TRUE(a);
  EXPECT_EQ(**a, 7);
  // A unique_ptr cannot be copied, so value() has to be called on an rvalue to hand over
  // ownership.
  std::unique_ptr<int> taken = std::move(a).value();
  EXPECT_EQ(*taken, 7);

  auto b = make(false);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error(), "nope");
  EXPECT_EQ(check(1).has_value(), true);
  EXPECT_EQ(check(-3).error(), -3);
}

TEST(IoError, KindFollowsErrno) {
  EXPECT_EQ(ravlek::core::IoError::from_errno(ENOENT).kind, ravlek::core::IoErrorKind::NotFound);
  EXPECT_EQ(ravlek::core::IoError::from_errno(EIO).kind, ravlek::core::IoErrorKind::Other);
  // ENOENT is 2 on Linux, hence the number in the text.
  EXPECT_NE(ravlek::core::display(ravlek::core::IoError::from_errno(ENOENT)).find("os error 2"),
            std::string::npos);
}
