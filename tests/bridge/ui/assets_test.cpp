// Page assets as served: exact lookup, hashes equal to the served bytes, the
// page policy with script hashes and a fresh style nonce per response.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <set>

#include "ravlek/bridge/ui/assets.hpp"
#include "ravlek/web/embedded_assets.hpp"

namespace ui = ravlek::bridge::ui;

namespace {

const std::string kPolicy = "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'";

// Lists b.js before a.js on purpose of the order test: only a catalog that sorts by path can put
// the hash of a.js first.
ui::AssetCatalog sample() {
  return ui::AssetCatalog({
      {"/page.html", "<html><head><style nonce=\"__RAVLEK_STYLE_NONCE__\">p{}</style>"
                     "<script src=\"b.js\"></script></head></html>", ""},
      {"/b.js", "console.log(2);\n", ""},
      {"/a.js", "console.log(1);\n", ""},
      {"/notes.json", "[]", ""},
  });
}

// Computes the digest with OpenSSL directly, independent of the catalog, so the expected values do
// not come from the code under test.
std::string sha256_base64(std::string_view bytes) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  // 32 bytes become 4 * 11 = 44 characters plus a terminating zero, which fit in the 64.
  unsigned char out[64];
  int n = EVP_EncodeBlock(out, md, int(len));
  return std::string(reinterpret_cast<char*>(out), std::size_t(n));
}

TEST(Assets, LookupIsExactAndCaseSensitive) {
  auto c = sample();
  EXPECT_TRUE(c.get("/page.html"));
  // Near misses: none may be rescued by adding a slash, folding case, cutting a query or fragment,
  // or trimming a space.
  for (const char* miss : {"page.html", "/Page.html", "/page.html?x=1", "/page.html#a", "/page.htm", "", "/",
                           "//page.html", "/page.html "}) {
    EXPECT_FALSE(c.get(miss)) << miss;
  }
}

TEST(Assets, ScriptHashesAreTheServedBytesInPathOrder) {
  auto c = sample();
  // An assertion that stops the test, since the next lines index both elements.
  ASSERT_EQ(c.script_hashes().size(), 2u);
  EXPECT_EQ(c.script_hashes()[0], "'sha256-" + sha256_base64(*c.get("/a.js")) + "'");
  EXPECT_EQ(c.script_hashes()[1], "'sha256-" + sha256_base64(*c.get("/b.js")) + "'");
  // 8 characters of "'sha256-", 44 of Base64 and the closing quote make 53.
  EXPECT_EQ(c.script_hashes()[0].size(), 53u);
  // Every page, and any other path, gets the same script hashes.
  EXPECT_EQ(c.hash_sources("/page.html"), c.script_hashes());
  EXPECT_EQ(c.hash_sources("/nothing"), c.script_hashes());
}

TEST(Assets, PagePolicyAddsHashesAndNonce) {
  // The hashes join script-src and the nonce joins style-src, each after the sources already
  // there; default-src stays as it was.
  EXPECT_EQ(ui::page_policy(kPolicy, {"'sha256-A'", "'sha256-B'"}, "N0"),
            "default-src 'self'; script-src 'self' 'sha256-A' 'sha256-B'; style-src 'self' 'unsafe-inline' "
            "'nonce-N0'");
}

TEST(Assets, HtmlGetsAFreshNonceInTextAndHeader) {
  auto c = sample();
  std::set<std::string> nonces;
  for (int i = 0; i < 3; ++i) {
    auto a = ui::serve_asset(c, kPolicy, "/page.html");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->mime_type, "text/html");
    // No placeholder may survive in the page, or its style would carry a nonce that the header
    // does not allow.
    EXPECT_EQ(a->body.find("__RAVLEK_STYLE_NONCE__"), std::string::npos);
    std::string csp;
    for (const auto& [k, v] : a->headers)
      if (k == "Content-Security-Policy") csp = v;
    auto at = csp.find("'nonce-");
    ASSERT_NE(at, std::string::npos) << csp;
    // "'nonce-" has 7 characters, so the value starts at at + 7 and runs up to the closing quote.
    std::string nonce = csp.substr(at + 7, csp.find('\'', at + 7) - at - 7);
    EXPECT_EQ(nonce.size(), 24u);
    EXPECT_NE(a->body.find("nonce=\"" + nonce + "\""), std::string::npos);
    // Rebuilding the policy from the extracted nonce checks the whole header, not just the nonce
    // part.
    EXPECT_EQ(csp, ui::page_policy(kPolicy, c.script_hashes(), nonce));
    nonces.insert(nonce);
  }
  // A set drops duplicates, so three elements mean that no response reused a nonce.
  EXPECT_EQ(nonces.size(), 3u);
  // Scripts and data go out unchanged, without a policy header.
  auto js = ui::serve_asset(c, kPolicy, "/a.js");
  ASSERT_TRUE(js);
  EXPECT_EQ(js->body, "console.log(1);\n");
  EXPECT_EQ(js->mime_type, "text/javascript");
  for (const auto& [k, v] : js->headers) EXPECT_NE(k, "Content-Security-Policy");
  EXPECT_EQ(ui::serve_asset(c, kPolicy, "/notes.json")->mime_type, "application/json");
  EXPECT_FALSE(ui::serve_asset(c, kPolicy, "/missing.html"));
}

TEST(Assets, EmbeddedCatalogMatchesWhatTheBuildHashed) {
  auto c = ui::AssetCatalog::embedded();
  auto built = ravlek::web::embedded_assets();
  std::size_t real = 0;
  for (const auto& a : built) {
    // Entries without a path are left out of the count, as the catalog is expected to leave them
    // out.
    if (a.path.empty()) continue;
    ++real;
    auto bytes = c.get(a.path);
    ASSERT_TRUE(bytes) << a.path;
    EXPECT_EQ(*bytes, a.bytes);
  }
  // Together with the lookups above, this shows that the catalog holds nothing beyond the built
  // assets.
  EXPECT_EQ(c.entries().size(), real);
  // A SHA-256 digest of 32 bytes is 64 hex digits.
  for (const auto& e : c.entries()) EXPECT_EQ(e.sha256_hex.size(), 64u);
  for (const auto& p : ravlek::web::page_inline_hashes()) EXPECT_TRUE(p.hashes.empty()) << p.page;
}

}  // namespace
