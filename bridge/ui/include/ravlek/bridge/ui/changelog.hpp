#pragma once
// The release notes the program carries (the changelog.json asset) and the
// version ordering that decides which notes are newer than the last seen.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace ravlek::bridge::ui {

struct ChangelogEntry {
  std::string version;
  std::optional<std::string> date;   // YYYY-MM-DD
  std::optional<std::string> title;
  std::vector<std::string> items;    // empty when the key is absent

  bool operator==(const ChangelogEntry&) const = default;
};

// {version, date, title, items} in this order, an absent optional as null.
nlohmann::ordered_json to_json(const ChangelogEntry& entry);

// Parses the embedded release notes afresh (nothing is cached). Any parse
// failure gives an empty list.
std::vector<ChangelogEntry> parse_changelog();
// The same rules over a given text: a JSON array of entries; a duplicate key,
// a missing version, a wrongly typed value, a top level that is no array or
// trailing content fails the whole text.
std::vector<ChangelogEntry> parse_changelog_text(std::string_view text);

struct Version {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;
  auto operator<=>(const Version&) const = default;
};

// "0.3.13-beta.1+7" gives (0, 3, 13); fewer than three pieces, an empty or
// non-digit piece, or a piece above 4294967295 gives nothing. Not trimmed.
std::optional<Version> parse_version(std::string_view text);
// a is newer than b: (major, minor, patch) compared in that order.
bool is_newer(const Version& a, const Version& b);

}  // namespace ravlek::bridge::ui
