// Build-time generator of the embedded page assets.
//
//   ravlek-asset-gen --pages DIR --out FILE.cpp
//
// Reads every file of the pages folder, refuses pages that break the page
// rules (inline script, on* handler attributes, javascript: addresses, a
// policy in a meta element), and writes the C++ definitions behind
// ravlek/web/embedded_assets.hpp. A page carries its styles in exactly one
// inline style element with the nonce placeholder, so neither a stylesheet
// link nor a stylesheet file is embedded. Any refusal ends with exit status 1 and
// one line per fault, so the build fails.
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ravlek/web/embedded_assets.hpp"

namespace fs = std::filesystem;

namespace {

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string sha256(const std::string& bytes) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), len);
}

std::string hex(const std::string& raw) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string base64(const std::string& raw) {
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(raw.data()), int(raw.size()));
  out.resize(std::size_t(n));
  return out;
}

std::string lower(std::string s) {
  for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// --- page rules ---------------------------------------------------------

struct Attr {
  std::string name;   // lower case
  std::string value;  // raw (entities not decoded)
};

struct Fault {
  int line;
  std::string what;
};

int line_at(const std::string& text, std::size_t pos) {
  return 1 + int(std::count(text.begin(), text.begin() + std::ptrdiff_t(std::min(pos, text.size())), '\n'));
}

// Decodes the character references that can hide "javascript:" in an
// address: &#NN; &#xHH; and the named colon/tab/newline.
std::string decode_refs(const std::string& v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '&') {
      out += v[i];
      continue;
    }
    std::size_t semi = v.find(';', i);
    std::string ref = semi == std::string::npos ? v.substr(i + 1) : v.substr(i + 1, semi - i - 1);
    std::string lref = lower(ref);
    long code = -1;
    if (!lref.empty() && lref[0] == '#') {
      try {
        code = lref.size() > 1 && lref[1] == 'x' ? std::stol(lref.substr(2), nullptr, 16) : std::stol(lref.substr(1));
      } catch (...) {
        code = -1;
      }
    } else if (lref == "colon") code = ':';
    else if (lref == "tab") code = '\t';
    else if (lref == "newline") code = '\n';
    if (code >= 0 && code < 128) {
      out += char(code);
      i = semi == std::string::npos ? v.size() : semi;
    } else {
      out += v[i];
    }
  }
  return out;
}

bool javascript_url(const std::string& value) {
  std::string squeezed;
  for (unsigned char c : decode_refs(value))
    if (c > 0x20 && c != 0x7f) squeezed += char(std::tolower(c));
  return squeezed.rfind("javascript:", 0) == 0 || squeezed.rfind("vbscript:", 0) == 0;
}

// A small tag scanner: enough for our own pages, and strict where it is not
// sure (an unterminated tag or comment is a fault, not a pass).
std::vector<Fault> check_page(const std::string& html) {
  std::vector<Fault> faults;
  int styles = 0;
  std::size_t i = 0;
  const std::size_t n = html.size();
  while (i < n) {
    std::size_t lt = html.find('<', i);
    if (lt == std::string::npos) break;
    if (html.compare(lt, 4, "<!--") == 0) {
      std::size_t end = html.find("-->", lt + 4);
      if (end == std::string::npos) {
        faults.push_back({line_at(html, lt), "unterminated comment"});
        break;
      }
      i = end + 3;
      continue;
    }
    std::size_t p = lt + 1;
    bool closing = p < n && html[p] == '/';
    if (closing) ++p;
    std::size_t name_start = p;
    while (p < n && (std::isalnum(static_cast<unsigned char>(html[p])) || html[p] == '-')) ++p;
    std::string tag = lower(html.substr(name_start, p - name_start));
    if (tag.empty()) {  // "<!doctype", "< " and the like
      std::size_t gt = html.find('>', lt);
      i = gt == std::string::npos ? n : gt + 1;
      continue;
    }
    std::vector<Attr> attrs;
    bool terminated = false;
    while (p < n) {
      while (p < n && (std::isspace(static_cast<unsigned char>(html[p])) || html[p] == '/')) ++p;
      if (p >= n) break;
      if (html[p] == '>') {
        terminated = true;
        ++p;
        break;
      }
      std::size_t a = p;
      while (p < n && !std::isspace(static_cast<unsigned char>(html[p])) && html[p] != '=' && html[p] != '>' &&
             !(html[p] == '/' && p + 1 < n && html[p + 1] == '>'))
        ++p;
      Attr attr{lower(html.substr(a, p - a)), ""};
      while (p < n && std::isspace(static_cast<unsigned char>(html[p]))) ++p;
      if (p < n && html[p] == '=') {
        ++p;
        while (p < n && std::isspace(static_cast<unsigned char>(html[p]))) ++p;
        if (p < n && (html[p] == '"' || html[p] == '\'')) {
          char q = html[p++];
          std::size_t e = html.find(q, p);
          if (e == std::string::npos) break;
          attr.value = html.substr(p, e - p);
          p = e + 1;
        } else {
          std::size_t v = p;
          while (p < n && !std::isspace(static_cast<unsigned char>(html[p])) && html[p] != '>') ++p;
          attr.value = html.substr(v, p - v);
        }
      }
      attrs.push_back(attr);
    }
    const int line = line_at(html, lt);
    if (!terminated) {
      faults.push_back({line, "unterminated tag <" + tag + ">"});
      break;
    }
    i = p;
    if (closing) continue;
    for (const auto& a : attrs) {
      if (a.name.size() > 2 && a.name.rfind("on", 0) == 0)
        faults.push_back({line, "event handler attribute " + a.name + " on <" + tag + ">"});
      if (javascript_url(a.value)) faults.push_back({line, "javascript: address in " + a.name + " of <" + tag + ">"});
    }
    if (tag == "meta") {
      for (const auto& a : attrs)
        if (a.name == "http-equiv" && lower(a.value).find("content-security-policy") != std::string::npos)
          faults.push_back({line, "content security policy in a meta element"});
    }
    if (tag == "link") {
      for (const auto& a : attrs)
        if (a.name == "rel" && lower(a.value).find("stylesheet") != std::string::npos)
          faults.push_back({line, "stylesheet link (styles go in the page's one inline style element)"});
    }
    if (tag == "style") {
      if (++styles > 1) faults.push_back({line, "second inline style element"});
      bool nonce = std::any_of(attrs.begin(), attrs.end(), [](const Attr& a) {
        return a.name == "nonce" && a.value == ravlek::web::kStyleNoncePlaceholder;
      });
      if (!nonce)
        faults.push_back({line, "style element without the nonce placeholder " +
                                    std::string(ravlek::web::kStyleNoncePlaceholder)});
    }
    if (tag == "script" || tag == "style") {
      std::string close = "</" + tag;
      std::size_t end = i;
      for (;;) {
        end = html.find("</", end);
        if (end == std::string::npos || lower(html.substr(end, close.size())) == close) break;
        end += 2;
      }
      if (end == std::string::npos) {
        faults.push_back({line, "unterminated <" + tag + ">"});
        break;
      }
      std::string body = html.substr(i, end - i);
      bool blank = std::all_of(body.begin(), body.end(), [](unsigned char c) { return std::isspace(c); });
      if (tag == "script") {
        bool has_src = std::any_of(attrs.begin(), attrs.end(), [](const Attr& a) { return a.name == "src"; });
        if (!has_src) faults.push_back({line, "inline script"});
        else if (!blank) faults.push_back({line, "script with both a source and an inline body"});
      }
      i = end;
    }
  }
  if (styles == 0) faults.push_back({1, "no inline style element"});
  return faults;
}

// --- the default icon ---------------------------------------------------

// The product's emblem: a light, almost white disc on a transparent ground,
// drawn here with 4x4 supersampling for a smooth edge.
std::string draw_icon() {
  const int w = 32, h = 32, ss = 4;
  const double cx = 16.0, cy = 16.0, r = 14.5;
  std::string rgba;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      int inside = 0;
      for (int sy = 0; sy < ss; ++sy)
        for (int sx = 0; sx < ss; ++sx) {
          double px = x + (sx + 0.5) / ss, py = y + (sy + 0.5) / ss;
          if ((px - cx) * (px - cx) + (py - cy) * (py - cy) <= r * r) ++inside;
        }
      unsigned char alpha = static_cast<unsigned char>(std::lround(255.0 * inside / (ss * ss)));
      rgba += char(0xF4);
      rgba += char(0xF6);
      rgba += char(0xF8);
      rgba += char(alpha);
    }
  }
  return rgba;
}

// --- output -------------------------------------------------------------

std::string cxx_string(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c >= 0x20 && c < 0x7f && c != '?') {
      out += char(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  return out + "\"";
}

std::string byte_array(const std::string& name, const std::string& bytes) {
  std::string out = "alignas(4) const unsigned char " + name + "[] = {";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i % 16 == 0) out += "\n  ";
    out += std::to_string(static_cast<unsigned char>(bytes[i])) + ",";
  }
  if (bytes.empty()) out += "0";
  return out + "\n};\n";
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> opt;
  for (int i = 1; i + 1 < argc; i += 2) opt[argv[i]] = argv[i + 1];
  for (const char* k : {"--pages", "--out"}) {
    if (!opt.count(k)) {
      std::cerr << "ravlek-asset-gen: missing " << k << "\n";
      return 2;
    }
  }
  try {
    const fs::path pages = opt["--pages"];
    struct File {
      std::string path;
      std::string bytes;
    };
    std::vector<File> files;
    if (fs::exists(pages)) {
      for (const auto& entry : fs::directory_iterator(pages)) {
        std::string name = entry.path().filename().string();
        if (!entry.is_regular_file() || name.empty() || name[0] == '.') continue;
        files.push_back({"/" + name, read_all(entry.path())});
      }
    }
    std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.path < b.path; });

    int faults = 0;
    for (const auto& f : files) {
      if (f.path.size() < 5 || f.path.substr(f.path.size() - 5) != ".html") continue;
      for (const auto& fault : check_page(f.bytes)) {
        std::cerr << (pages / f.path.substr(1)).string() << ":" << fault.line << ": page rule broken: " << fault.what
                  << "\n";
        ++faults;
      }
    }
    for (const auto& f : files) {
      if (f.path.size() >= 4 && lower(f.path.substr(f.path.size() - 4)) == ".css") {
        std::cerr << (pages / f.path.substr(1)).string()
                  << ": page rule broken: stylesheet file (styles go in the page's one inline style element)\n";
        ++faults;
      }
    }
    if (faults) return 1;

    std::ostringstream o;
    o << "// Generated by ravlek-asset-gen from web/pages and the build settings. Do not edit.\n"
         "#include \"ravlek/web/embedded_assets.hpp\"\n\n"
         "namespace ravlek::web {\nnamespace {\n";
    for (std::size_t i = 0; i < files.size(); ++i) o << byte_array("asset_" + std::to_string(i), files[i].bytes);
    o << byte_array("icon", draw_icon());
    o << "const EmbeddedAsset assets[] = {\n";
    for (std::size_t i = 0; i < files.size(); ++i)
      o << "  {" << cxx_string(files[i].path) << ", {reinterpret_cast<const char*>(asset_" << i << "), "
        << files[i].bytes.size() << "}, " << cxx_string(hex(sha256(files[i].bytes))) << "},\n";
    if (files.empty()) o << "  {\"\", {}, \"\"},\n";
    o << "};\n";
    std::vector<std::string> script_hashes, html_pages;
    for (const auto& f : files) {
      if (f.path.size() > 3 && f.path.substr(f.path.size() - 3) == ".js")
        script_hashes.push_back("'sha256-" + base64(sha256(f.bytes)) + "'");
      if (f.path.size() > 5 && f.path.substr(f.path.size() - 5) == ".html") html_pages.push_back(f.path);
    }
    o << "const std::string_view script_hashes[] = {\n";
    for (const auto& h : script_hashes) o << "  " << cxx_string(h) << ",\n";
    if (script_hashes.empty()) o << "  \"\",\n";
    o << "};\nconst PageInlineHashes pages[] = {\n";
    for (const auto& p : html_pages) o << "  {" << cxx_string(p) << ", {}},\n";
    if (html_pages.empty()) o << "  {\"\", {}},\n";
    o << "};\n"
      << "}  // namespace\n\n"
      << "std::span<const EmbeddedAsset> embedded_assets() { return {assets, " << files.size() << "}; }\n"
      << "std::span<const std::string_view> global_script_hashes() { return {script_hashes, " << script_hashes.size()
      << "}; }\n"
      << "std::span<const PageInlineHashes> page_inline_hashes() { return {pages, " << html_pages.size() << "}; }\n"
      << "std::span<const std::uint8_t> default_window_icon() { return {icon, sizeof icon}; }\n"
      << "\n"
      << "}  // namespace ravlek::web\n";

    // Written through a temporary name so an interrupted run leaves no half file.
    const fs::path out = opt["--out"];
    fs::create_directories(out.parent_path());
    const fs::path tmp = out.string() + ".tmp";
    {
      std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
      f << o.str();
      if (!f) throw std::runtime_error("cannot write " + tmp.string());
    }
    fs::rename(tmp, out);
  } catch (const std::exception& e) {
    std::cerr << "ravlek-asset-gen: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
