#include "ravlek/bridge/ui/changelog.hpp"

#include <set>

#include "ravlek/web/embedded_assets.hpp"

namespace ravlek::bridge::ui {

nlohmann::ordered_json to_json(const ChangelogEntry& e) {
  nlohmann::ordered_json j;
  j["version"] = e.version;
  j["date"] = e.date ? nlohmann::ordered_json(*e.date) : nlohmann::ordered_json(nullptr);
  j["title"] = e.title ? nlohmann::ordered_json(*e.title) : nlohmann::ordered_json(nullptr);
  j["items"] = e.items;
  return j;
}

std::vector<ChangelogEntry> parse_changelog_text(std::string_view text) {
  // nlohmann keeps the last of two equal keys silently; an entry must refuse
  // them, so the parser callback tracks the keys of each entry object (the
  // objects directly inside the top array; skipped values are not checked).
  std::vector<char> open;  // 'a' array, 'o' object
  std::set<std::string> keys;
  bool duplicate = false;
  auto watch = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    if (event == E::object_start || event == E::array_start) {
      open.push_back(event == E::object_start ? 'o' : 'a');
      if (open == std::vector<char>{'a', 'o'}) keys.clear();
    } else if (event == E::object_end || event == E::array_end) {
      if (!open.empty()) open.pop_back();
    } else if (event == E::key && open == std::vector<char>{'a', 'o'} &&
               !keys.insert(parsed.get<std::string>()).second) {
      duplicate = true;
    }
    return true;
  };
  nlohmann::json doc = nlohmann::json::parse(text.begin(), text.end(), watch, false);
  if (duplicate || doc.is_discarded() || !doc.is_array()) return {};
  std::vector<ChangelogEntry> out;
  for (const auto& item : doc) {
    if (!item.is_object()) return {};
    ChangelogEntry e;
    auto v = item.find("version");
    if (v == item.end() || !v->is_string()) return {};
    e.version = v->get<std::string>();
    for (auto [key, slot] : {std::pair{"date", &e.date}, std::pair{"title", &e.title}}) {
      auto f = item.find(key);
      if (f == item.end() || f->is_null()) continue;
      if (!f->is_string()) return {};
      *slot = f->get<std::string>();
    }
    if (auto f = item.find("items"); f != item.end()) {
      if (!f->is_array()) return {};
      for (const auto& s : *f) {
        if (!s.is_string()) return {};
        e.items.push_back(s.get<std::string>());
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
      if (value > 0xFFFFFFFFull) return std::nullopt;
    }
    parts[i] = std::uint32_t(value);
    text = dot == std::string_view::npos ? std::string_view{} : text.substr(dot + 1);
  }
  return Version{parts[0], parts[1], parts[2]};
}

bool is_newer(const Version& a, const Version& b) { return a > b; }

}  // namespace ravlek::bridge::ui
