/*
 * Serves the embedded web files from a catalogue held in path order. A request goes through
 * serve_asset, which looks up the bytes, picks a MIME type from the suffix and, for HTML, writes
 * one new nonce into both the body and the policy header. The script hashes are worked out once,
 * when the catalogue is built, and are added to the script-src of each HTML page.
 * make_asset_server binds a catalogue and a base policy into the callable that answers requests.
 */
#include "ravlek/bridge/ui/assets.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <stdexcept>

#include "ravlek/core/base/encoding.hpp"
#include "ravlek/core/base/openssl.hpp"
#include "ravlek/core/base/text.hpp"
#include "ravlek/web/embedded_assets.hpp"

namespace ravlek::bridge::ui {

namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

// The single quotes belong to the policy's syntax for a hash source, so they are part of the
// returned text.
std::string script_hash_source(std::string_view bytes) {
  const auto md = core::sha256(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  return "'sha256-" + (md ? core::base64_encode(*md) : std::string()) + "'";
}

AssetCatalog::AssetCatalog(std::vector<AssetEntry> entries) : entries_(std::move(entries)) {
  // Sorting comes first because get() does a binary search, and because script_hashes_ then fills
  // in path order, which embedded() relies on when it compares lists.
  std::sort(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  for (auto& e : entries_) {
    // A hash supplied with the entry is kept as it is; only an empty one is computed here.
    if (e.sha256_hex.empty()) e.sha256_hex = core::sha256_hex(e.bytes);
    if (ends_with(e.path, ".js")) script_hashes_.push_back(script_hash_source(e.bytes));
  }
}

AssetCatalog AssetCatalog::embedded() {
  std::vector<AssetEntry> entries;
  for (const auto& a : web::embedded_assets())
    if (!a.path.empty()) entries.push_back({std::string(a.path), std::string(a.bytes), std::string(a.sha256_hex)});
  AssetCatalog catalog(std::move(entries));
  // The build hashed the same bytes; a difference would mean a broken build.
  std::vector<std::string> built;
  for (auto h : web::global_script_hashes())
    if (!h.empty()) built.emplace_back(h);
  // This comparison depends on order as well as content: the build's list must name the .js files
  // in path order.
  if (built != catalog.script_hashes_) throw std::logic_error("embedded script hashes do not match the scripts");
  return catalog;
}

std::optional<std::string_view> AssetCatalog::get(std::string_view path) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), path,
                             [](const AssetEntry& e, std::string_view p) { return e.path < p; });
  // lower_bound stops at the first path not less than the wanted one, so equality still has to be
  // tested. The returned view points into the entry and must not outlive the catalogue.
  if (it == entries_.end() || it->path != path) return std::nullopt;
  return std::string_view(it->bytes);
}

std::vector<std::string> AssetCatalog::hash_sources(std::string_view) const {
  // Our pages carry no inline script, so every page's own list is empty.
  return script_hashes_;
}

std::string mime_type_for(std::string_view path) {
  if (ends_with(path, ".html")) return "text/html";
  if (ends_with(path, ".js")) return "text/javascript";
  if (ends_with(path, ".json")) return "application/json";
  if (ends_with(path, ".css")) return "text/css";
  if (ends_with(path, ".png")) return "image/png";
  if (ends_with(path, ".svg")) return "image/svg+xml";
  return "application/octet-stream";
}

// Extends directives already in the base and adds none. With one hash H and nonce N, "script-src
// 'self'; style-src 'self'" becomes "script-src 'self' H; style-src 'self' 'nonce-N'".
std::string page_policy(std::string_view base, const std::vector<std::string>& hashes, std::string_view nonce) {
  std::string out;
  std::size_t start = 0;
  // After a trailing ';' start equals the size; substr then yields an empty directive, which is
  // skipped.
  while (start <= base.size()) {
    std::size_t semi = base.find(';', start);
    std::string_view directive = core::trim(base.substr(start, semi == std::string_view::npos ? base.npos : semi - start), " ");
    if (!directive.empty()) {
      std::string d(directive);
      // A directive without values has no space, so find gives npos and the whole directive is the
      // name.
      std::string_view name = directive.substr(0, directive.find(' '));
      if (name == "script-src")
        for (const auto& h : hashes) d += " " + h;
      if (name == "style-src") d += " 'nonce-" + std::string(nonce) + "'";
      if (!out.empty()) out += "; ";
      out += d;
    }
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
  return out;
}

std::string fresh_nonce() {
  unsigned char raw[16];
  // RAND_bytes reports success only with 1. Throwing means no page goes out with a predictable
  // nonce.
  if (RAND_bytes(raw, sizeof raw) != 1) throw std::runtime_error("no random bytes for a style nonce");
  return core::base64_encode(std::span<const std::uint8_t>(raw, sizeof raw));
}

std::optional<ServedAsset> serve_asset(const AssetCatalog& catalog, std::string_view base_policy,
                                       std::string_view path) {
  auto bytes = catalog.get(path);
  if (!bytes) return std::nullopt;
  ServedAsset out{std::string(*bytes), mime_type_for(path), {}};
  if (ends_with(path, ".html")) {
    std::string nonce = fresh_nonce();
    const std::string_view token = web::kStyleNoncePlaceholder;
    // The search resumes behind the inserted nonce, so inserted text is never scanned again. The
    // browser applies a style only if its nonce equals the one in the header, hence the single
    // value for both.
    for (std::size_t at = out.body.find(token); at != std::string::npos; at = out.body.find(token, at + nonce.size()))
      out.body.replace(at, token.size(), nonce);
    out.headers.emplace_back("Content-Security-Policy", page_policy(base_policy, catalog.hash_sources(path), nonce));
  }
  return out;
}

AssetServer make_asset_server(std::shared_ptr<const AssetCatalog> catalog, std::string base_policy) {
  // The closure owns its catalogue reference and policy text, so it may outlive the caller. The
  // catalogue must not be null.
  return [catalog = std::move(catalog), policy = std::move(base_policy)](std::string_view path) {
    return serve_asset(*catalog, policy, path);
  };
}

}  // namespace ravlek::bridge::ui
