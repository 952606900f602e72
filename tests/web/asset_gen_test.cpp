// The asset generator refuses pages that break the page rules, so such a
// page fails the build; good pages pass and are embedded byte for byte.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>

#include "ravlek/test/temp_dir.hpp"

namespace {

// The status stays -1 unless the generator exits normally, so a crash matches neither the 0 nor
// the 1 that the tests expect.
struct GenResult {
  int status = -1;
  std::string output;
};

// Runs the generator on the pages directory under dir. Standard error is merged into the pipe, so
// the output holds the fault messages too.
GenResult generate(const ravlek::test::TempDir& dir) {
  std::string cmd = RAVLEK_BIN_DIR "/ravlek-asset-gen --pages " + (dir.path() / "pages").string() + " --out " +
                    (dir.path() / "out.cpp").string() + " 2>&1";
  GenResult r;
  FILE* p = popen(cmd.c_str(), "r");
  std::array<char, 4096> buf{};
  while (std::size_t n = fread(buf.data(), 1, buf.size(), p)) r.output.append(buf.data(), n);
  // The pipe has been read to its end by now, so the generator cannot block on a full pipe while
  // pclose waits for it.
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

const std::string kHead = "<!doctype html><html lang=\"tr\"><head><meta charset=\"utf-8\">"
                          "<style nonce=\"__RAVLEK_STYLE_NONCE__\">p{}</style>";

// The page holds near misses that must not be refused: a script inside a comment, an attribute
// value of "on" and text starting with "on".
TEST(AssetGenerator, GoodPagesAreEmbedded) {
  ravlek::test::TempDir d;
  ravlek::test::write_file(d / "pages/index.html",
                           kHead + "<script src=\"pin-dialog.js\"></script></head><body><a href=\"about.html\">x</a>"
                                   "<!-- <script>not code</script> --><p title=\"on\">online</p></body></html>");
  ravlek::test::write_file(d / "pages/pin-dialog.js", "window.ravlek.invoke('cancel_pin');\n");
  GenResult r = generate(d);
  EXPECT_EQ(r.status, 0) << r.output;
  std::string out = ravlek::test::read_file(d / "out.cpp");
  EXPECT_NE(out.find("\"/index.html\""), std::string::npos);
  EXPECT_NE(out.find("\"/pin-dialog.js\""), std::string::npos);
  // The opening quote belongs to the form in which a Content-Security-Policy lists a hash.
  EXPECT_NE(out.find("'sha256-"), std::string::npos);
}

TEST(AssetGenerator, PageRuleViolationsFailTheBuild) {
  // The rows vary letter case, quoting, leading blanks and character references. In
  // "java&#x09;script&colon;" the references stand for a tab and a colon, and browsers drop the
  // tab, so the address still runs as script.
  struct Row {
    const char* body;
    const char* fault;
  } rows[] = {
      {"<script>alert(1)</script>", "inline script"},
      {"<SCRIPT type=\"module\">x()</SCRIPT>", "inline script"},
      {"<script src=\"a.js\">x()</script>", "both a source and an inline body"},
      {"<button onclick=\"go()\">x</button>", "event handler attribute onclick"},
      {"<body ONLOAD='go()'>", "event handler attribute onload"},
      {"<a href=\"javascript:go()\">x</a>", "javascript: address"},
      {"<a href=\" JavaScript:go()\">x</a>", "javascript: address"},
      {"<a href=\"java&#x09;script&colon;go()\">x</a>", "javascript: address"},
      {"<iframe src=javascript:go()></iframe>", "javascript: address"},
      {"<meta http-equiv=\"Content-Security-Policy\" content=\"default-src *\">", "meta element"},
      {"<p title=\"x>", "unterminated tag"},
  };
  for (const auto& row : rows) {
    // A new directory for each row means that an out.cpp found below could only come from this
    // run.
    ravlek::test::TempDir d;
    ravlek::test::write_file(d / "pages/page.html", kHead + "</head><body>" + row.body + "</body></html>");
    GenResult r = generate(d);
    EXPECT_EQ(r.status, 1) << row.body << "\n" << r.output;
    EXPECT_NE(r.output.find(row.fault), std::string::npos) << row.body << "\n" << r.output;
    EXPECT_NE(r.output.find("page.html:1:"), std::string::npos) << r.output;
    // A refused page must leave no output file, or a later build step could pick it up.
    EXPECT_FALSE(std::filesystem::exists(d / "out.cpp"));
  }
}

// Each page carries its styles in exactly one inline style element with the
// nonce placeholder; the embedded files hold no stylesheet.
TEST(AssetGenerator, StyleRulesFailTheBuild) {
  // Unlike kHead, this start has no style element, so rows can leave it out or supply a faulty
  // one.
  const std::string open = "<!doctype html><html lang=\"tr\"><head><meta charset=\"utf-8\">";
  const std::string tail = "</head><body><p>x</p></body></html>";
  struct Row {
    std::string name;
    std::string file;  // written beside the page
    std::string page;
    const char* fault;
    const char* where;
  } rows[] = {
      {"stylesheet link", "", kHead + "<link rel=\"stylesheet\" href=\"p.css\">" + tail, "stylesheet link",
       "page.html:1:"},
      {"stylesheet link in capitals", "", kHead + "<LINK HREF=p.css REL=\"Alternate StyleSheet\">" + tail,
       "stylesheet link", "page.html:1:"},
      {"second style element", "", kHead + "\n<style nonce=\"__RAVLEK_STYLE_NONCE__\">a{}</style>" + tail,
       "second inline style element", "page.html:2:"},
      {"no style element", "", open + tail, "no inline style element", "page.html:1:"},
      {"style without a nonce", "", open + "<style>p{}</style>" + tail, "style element without the nonce",
       "page.html:1:"},
      {"style with another nonce", "", open + "<style nonce=\"abc\">p{}</style>" + tail,
       "style element without the nonce", "page.html:1:"},
      {"stylesheet file", "p.css", kHead + tail, "stylesheet file", "p.css"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ravlek::test::TempDir d;
    ravlek::test::write_file(d / "pages/page.html", row.page);
    // Only the last row writes this extra file; its page is valid, so the file itself must cause
    // the failure.
    if (!row.file.empty()) ravlek::test::write_file(d / "pages" / row.file, "p{}");
    GenResult r = generate(d);
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find(row.fault), std::string::npos) << r.output;
    EXPECT_NE(r.output.find(row.where), std::string::npos) << r.output;
    EXPECT_FALSE(std::filesystem::exists(d / "out.cpp"));
  }
  // A link that is no stylesheet is fine.
  ravlek::test::TempDir d;
  // Same link element as in the refused rows but with another rel, which shows that the rule looks
  // at rel and not at the element.
  ravlek::test::write_file(d / "pages/page.html", kHead + "<link rel=\"icon\" href=\"i.png\">" + tail);
  GenResult r = generate(d);
  EXPECT_EQ(r.status, 0) << r.output;
}

}  // namespace
