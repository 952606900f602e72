#include "ravlek/bridge/ui/assets.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <stdexcept>

#include "ravlek/web/embedded_assets.hpp"

namespace ravlek::bridge::ui {

namespace {

std::string base64(const unsigned char* data, std::size_t size) {
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, int(size));
  out.resize(std::size_t(n));
  return out;
}

std::string sha256_raw(std::string_view bytes) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), len);
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

}  // namespace

std::string script_hash_source(std::string_view bytes) {
  std::string md = sha256_raw(bytes);
  return "'sha256-" + base64(reinterpret_cast<const unsigned char*>(md.data()), md.size()) + "'";
}

AssetCatalog::AssetCatalog(std::vector<AssetEntry> entries) : entries_(std::move(entries)) {
  std::sort(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  static const char* digits = "0123456789abcdef";
  for (auto& e : entries_) {
    if (e.sha256_hex.empty()) {
      for (unsigned char c : sha256_raw(e.bytes)) {
        e.sha256_hex += digits[c >> 4];
        e.sha256_hex += digits[c & 15];
      }
    }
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
  if (built != catalog.script_hashes_) throw std::logic_error("embedded script hashes do not match the scripts");
  return catalog;
}

std::optional<std::string_view> AssetCatalog::get(std::string_view path) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), path,
                             [](const AssetEntry& e, std::string_view p) { return e.path < p; });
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

std::string page_policy(std::string_view base, const std::vector<std::string>& hashes, std::string_view nonce) {
  std::string out;
  std::size_t start = 0;
  while (start <= base.size()) {
    std::size_t semi = base.find(';', start);
    std::string_view directive = trim(base.substr(start, semi == std::string_view::npos ? base.npos : semi - start));
    if (!directive.empty()) {
      std::string d(directive);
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
  if (RAND_bytes(raw, sizeof raw) != 1) throw std::runtime_error("no random bytes for a style nonce");
  return base64(raw, sizeof raw);
}

std::optional<ServedAsset> serve_asset(const AssetCatalog& catalog, std::string_view base_policy,
                                       std::string_view path) {
  auto bytes = catalog.get(path);
  if (!bytes) return std::nullopt;
  ServedAsset out{std::string(*bytes), mime_type_for(path), {}};
  if (ends_with(path, ".html")) {
    std::string nonce = fresh_nonce();
    const std::string_view token = web::kStyleNoncePlaceholder;
    for (std::size_t at = out.body.find(token); at != std::string::npos; at = out.body.find(token, at + nonce.size()))
      out.body.replace(at, token.size(), nonce);
    out.headers.emplace_back("Content-Security-Policy", page_policy(base_policy, catalog.hash_sources(path), nonce));
  }
  return out;
}

AssetServer make_asset_server(std::shared_ptr<const AssetCatalog> catalog, std::string base_policy) {
  return [catalog = std::move(catalog), policy = std::move(base_policy)](std::string_view path) {
    return serve_asset(*catalog, policy, path);
  };
}

}  // namespace ravlek::bridge::ui
