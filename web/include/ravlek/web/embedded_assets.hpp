#pragma once
// What the build compiles into the program from web/pages/ (the generator
// web/tools/asset_gen.cpp writes the definitions):
// the page assets with their SHA-256 values, the script hash sources of the
// content security policy and the default window icon.
#include <cstdint>
#include <span>
#include <string_view>

namespace ravlek::web {

struct EmbeddedAsset {
  std::string_view path;        // "/index.html": "/" plus the file name
  std::string_view bytes;       // the file's exact bytes
  std::string_view sha256_hex;  // SHA-256 of bytes, lowercase hex
};

// Every asset, in byte order of the path.
std::span<const EmbeddedAsset> embedded_assets();

// One "'sha256-<base64>'" hash source per script file, in path order.
std::span<const std::string_view> global_script_hashes();

struct PageInlineHashes {
  std::string_view page;                      // "/index.html"
  std::span<const std::string_view> hashes;   // inline scripts: always none
};
// One entry per HTML page.
std::span<const PageInlineHashes> page_inline_hashes();

// 32 x 32 straight RGBA, row after row (4096 bytes): a light disc on a
// transparent ground.
inline constexpr int kDefaultIconWidth = 32;
inline constexpr int kDefaultIconHeight = 32;
std::span<const std::uint8_t> default_window_icon();

// The text each page's one inline style element carries in its nonce
// attribute; the page server replaces it with the response's nonce.
inline constexpr std::string_view kStyleNoncePlaceholder = "__RAVLEK_STYLE_NONCE__";

}  // namespace ravlek::web
