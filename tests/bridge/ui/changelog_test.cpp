// Release notes parsing and the version ordering of the what's-new filter.
#include <gtest/gtest.h>

#include "ravlek/bridge/ui/changelog.hpp"

namespace ui = ravlek::bridge::ui;

namespace {

// Three numeric parts are required, and leading zeros are dropped. A suffix starting with '-', '+'
// or '.' is ignored, but a trailing space is a fault. A part may reach 4294967295, the largest
// 32-bit value; one more gives no version instead of wrapping round.
TEST(Version, ParseTable) {
  using V = ui::Version;
  struct Row {
    const char* text;
    std::optional<V> v;
  } rows[] = {
      {"0.3.13", V{0, 3, 13}},       {"0.3", std::nullopt},          {"v0.3.13", std::nullopt},
      {" 0.3.13", std::nullopt},     {"0.3.13 ", std::nullopt},      {"0.3.13-rc1", V{0, 3, 13}},
      {"0.3.13-beta.1+7", V{0, 3, 13}}, {"1.2.3+build", V{1, 2, 3}}, {"1.2.3.4", V{1, 2, 3}},
      {"01.002.3", V{1, 2, 3}},      {"0.3.4294967295", V{0, 3, 4294967295u}},
      {"0.3.4294967296", std::nullopt}, {"0..3", std::nullopt},      {"", std::nullopt},
      {"1.2.", std::nullopt},        {"1.2.x", std::nullopt},        {"-1.2.3", std::nullopt},
      {"1.2.3-", V{1, 2, 3}},
  };
  for (const auto& r : rows) EXPECT_EQ(ui::parse_version(r.text), r.v) << r.text;
}

TEST(Version, NewerIsNumeric) {
  // Dereferences without a check, so use it only with texts that parse.
  auto v = [](const char* t) { return *ui::parse_version(t); };
  // Compared as text, "0.3.10" would sort before "0.3.9".
  EXPECT_TRUE(ui::is_newer(v("0.3.10"), v("0.3.9")));
  EXPECT_FALSE(ui::is_newer(v("0.3.13"), v("0.3.13")));
  EXPECT_TRUE(ui::is_newer(v("1.0.0"), v("0.99.99")));
  EXPECT_TRUE(ui::is_newer(v("0.4.0"), v("0.3.99")));
  EXPECT_FALSE(ui::is_newer(v("0.3.9"), v("0.3.10")));
}

// The three entries cover filled fields, explicit nulls and absent keys; the last two give the
// same values. Unknown keys are skipped, nested ones included.
TEST(Changelog, ParsesEntriesInTextOrder) {
  auto e = ui::parse_changelog_text(R"([
    {"version":"0.3.13","date":"2026-11-06","title":"T","items":["a","b"]},
    {"version":"0.3.12","date":null,"title":null,"items":[]},
    {"version":"0.3.11","other":{"x":[1,2]}}
  ])");
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0], (ui::ChangelogEntry{"0.3.13", "2026-11-06", "T", {"a", "b"}}));
  EXPECT_EQ(e[1], (ui::ChangelogEntry{"0.3.12", std::nullopt, std::nullopt, {}}));
  EXPECT_EQ(e[2], (ui::ChangelogEntry{"0.3.11", std::nullopt, std::nullopt, {}}));
  // Absent values are written as null and not left out, so the keys are always present for the
  // reader.
  EXPECT_EQ(ui::to_json(e[1]).dump(), R"({"version":"0.3.12","date":null,"title":null,"items":[]})");
  EXPECT_TRUE(ui::parse_changelog_text("[]").empty());
}

// An empty result stands for a fault as well as for "[]", so callers cannot tell them apart. Note
// that items may be absent but not null, while title and date may be null.
TEST(Changelog, AnyFaultGivesNoEntries) {
  for (const char* bad : {
           R"([{"version":"1.0.0","version":"1.0.1"}])",           // duplicate key
           R"([{"date":"2026-01-01"}])",                            // no version
           R"([{"version":1}])", R"([{"version":"1","date":5}])", R"([{"version":"1","title":[]}])",
           R"([{"version":"1","items":["a",2]}])", R"([{"version":"1","items":null}])",
           R"({"version":"1"})", R"([{"version":"1"}] x)", R"([{"version":"1"}][])", "", "[", R"(["1"])",
       }) {
    EXPECT_TRUE(ui::parse_changelog_text(bad).empty()) << bad;
  }
  // Whitespace around the array is fine. The version is not parsed here, so "1" passes although it
  // lacks three parts.
  EXPECT_EQ(ui::parse_changelog_text(" \n[{\"version\":\"1\"}]\n ").size(), 1u);
}

}  // namespace
