/*
 * Turns the embedded changelog into entries, writes an entry back as JSON, and parses and compares
 * three-part version numbers. Changelog parsing is all or nothing: one malformed entry discards
 * the whole list, so an empty result can mean a missing, broken or truly empty changelog.
 */
#include "ravlek/bridge/ui/changelog.hpp"

#include <set>
#include <string_view>
#include <utility>

#include "ravlek/core/base/json_reader.hpp"
#include "ravlek/web/embedded_assets.hpp"

namespace ravlek::bridge::ui {

// A missing date or title is written as null rather than left out, so the reader finds the same
// five keys, in the same order, in each entry.
nlohmann::ordered_json to_json(const ChangelogEntry& e) {
  nlohmann::ordered_json j;
  j["version"] = e.version;
  j["date"] = e.date ? nlohmann::ordered_json(*e.date) : nlohmann::ordered_json(nullptr);
  j["title"] = e.title ? nlohmann::ordered_json(*e.title) : nlohmann::ordered_json(nullptr);
  j["items"] = e.items;
  return j;
}

namespace {

// Far more than an entry's own nesting (the entry list, an entry, its items).
constexpr std::size_t MAX_DEPTH = 128;

using core::JsonValue;
using JsonType = core::JsonValue::Type;

// Each entry object refuses a repeated key; values inside its members are
// not looked into.
bool has_repeated_key(const JsonValue& object) {
  std::set<std::string_view> keys;
  for (const auto& m : object.members) {
    if (!keys.insert(m.key).second) return true;
  }
  return false;
}

const JsonValue* member(const JsonValue& object, std::string_view key) {
  for (const auto& m : object.members) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

}  // namespace

std::vector<ChangelogEntry> parse_changelog_text(std::string_view text) {
  auto doc = core::read_json(text, MAX_DEPTH);
  if (!doc || !doc->is(JsonType::Array)) return {};
  std::vector<ChangelogEntry> out;
  for (const auto& item : doc->items) {
    if (!item.is(JsonType::Object) || has_repeated_key(item)) return {};
    ChangelogEntry e;
    const JsonValue* v = member(item, "version");
    if (!v || !v->is(JsonType::String)) return {};
    e.version = v->text;
    // The pairs hold pointers to the entry's optional fields, so one body fills either. An absent
    // key and an explicit null both leave the field empty; another non-string type rejects the
    // changelog.
    for (auto [key, slot] : {std::pair{"date", &e.date}, std::pair{"title", &e.title}}) {
      const JsonValue* f = member(item, key);
      if (!f || f->is(JsonType::Null)) continue;
      if (!f->is(JsonType::String)) return {};
      *slot = f->text;
    }
    // Unlike date and title, a null here is refused: the key may be absent, but if present it must
    // hold an array of strings.
    if (const JsonValue* f = member(item, "items")) {
      if (!f->is(JsonType::Array)) return {};
      for (const auto& s : f->items) {
        if (!s.is(JsonType::String)) return {};
        e.items.push_back(s.text);
      }
    }
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<ChangelogEntry> parse_changelog() {
  for (const auto& asset : web::embedded_assets())
    if (asset.path == "/changelog.json") return parse_changelog_text(asset.bytes);
  return {};
}

// Everything from the first '-' or '+' is dropped before parsing: "1.4.0-beta+7" is read as
// "1.4.0" and gives {1, 4, 0}. "1.4" gives nothing, because the second round finds no dot.
std::optional<Version> parse_version(std::string_view text) {
  text = text.substr(0, text.find_first_of("-+"));
  std::uint32_t parts[3];
  for (int i = 0; i < 3; ++i) {
    std::size_t dot = text.find('.');
    if (i < 2 && dot == std::string_view::npos) return std::nullopt;
    std::string_view piece = text.substr(0, dot);
    if (piece.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : piece) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + std::uint64_t(c - '0');
      // Checking after each digit keeps the 64-bit value from overflowing, however long the piece
      // is. 4294967295 passes and 4294967296 is refused.
      if (value > 0xFFFFFFFFull) return std::nullopt;
    }
    parts[i] = std::uint32_t(value);
    text = dot == std::string_view::npos ? std::string_view{} : text.substr(dot + 1);
  }
  return Version{parts[0], parts[1], parts[2]};
}

bool is_newer(const Version& a, const Version& b) { return a > b; }

}  // namespace ravlek::bridge::ui
