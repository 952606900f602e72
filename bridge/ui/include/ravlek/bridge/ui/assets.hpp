#pragma once
// The page assets as the shell serves them: exact, case-sensitive lookup by
// "/" plus the file name, the hash sources that go into each page's content
// security policy, and the per-response style nonce.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ravlek/bridge/ui/gtk_shell.hpp"

namespace ravlek::bridge::ui {

struct AssetEntry {
  std::string path;   // "/index.html"
  std::string bytes;
  std::string sha256_hex;
};

class AssetCatalog {
 public:
  AssetCatalog() = default;
  // Hash sources and SHA-256 values are computed from the bytes.
  explicit AssetCatalog(std::vector<AssetEntry> entries);
  // The assets compiled into the program.
  static AssetCatalog embedded();

  // The bytes of exactly this key, or nothing (no query stripping, no case folding).
  std::optional<std::string_view> get(std::string_view path) const;
  // Every script's hash source plus the page's inline hashes (none for our
  // pages); for a path that is no page, the script hashes alone.
  std::vector<std::string> hash_sources(std::string_view path) const;
  const std::vector<AssetEntry>& entries() const { return entries_; }
  const std::vector<std::string>& script_hashes() const { return script_hashes_; }

 private:
  std::vector<AssetEntry> entries_;        // in path order
  std::vector<std::string> script_hashes_; // "'sha256-...'" in path order
};

// "'sha256-" + base64(SHA-256(bytes)) + "'".
std::string script_hash_source(std::string_view bytes);
// The MIME type by file extension, bare (no parameters).
std::string mime_type_for(std::string_view path);
// The base policy with the hash sources appended to script-src and
// "'nonce-<nonce>'" to style-src.
std::string page_policy(std::string_view base_policy, const std::vector<std::string>& hashes,
                        std::string_view nonce);
// 16 random bytes in base64.
std::string fresh_nonce();
// One answer per request: HTML pages get a fresh nonce in their text and in
// the Content-Security-Policy header; scripts and data go out unchanged.
std::optional<ServedAsset> serve_asset(const AssetCatalog& catalog, std::string_view base_policy,
                                       std::string_view path);
AssetServer make_asset_server(std::shared_ptr<const AssetCatalog> catalog, std::string base_policy);

}  // namespace ravlek::bridge::ui
