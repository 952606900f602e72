// Built-in middleware locations, the trusted-folder policy and the path
// helpers of module admission. Everything here is pure text work except
// canonicalize_path and sha256_file_hex.
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "ravlek/core/base/encoding.hpp"
#include "ravlek/core/base/openssl.hpp"
#include "ravlek/core/base/utf8.hpp"
#include "ravlek/core/middleware/candidates.hpp"

namespace ravlek::core {
namespace {

// Changes A to Z only and ignores the locale. Bytes of multi-byte UTF-8 letters pass through
// untouched, so a letter such as "İ" is never folded.
char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower_ascii(c);
  return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
  return true;
}

// substr stops at the end of s, so a text shorter than the prefix just compares unequal.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The loop runs one step past the end to push the last part. Empty parts are kept: "a//b" split at
// "/" gives "a", "" and "b", and an empty text gives one empty part. The parts are views into s
// and live no longer than its text.
std::vector<std::string_view> split_any(std::string_view s, std::string_view seps) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || seps.find(s[i]) != std::string_view::npos) {
      parts.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

// Counts code points rather than bytes, so a two-byte letter is one character.
std::size_t char_count(std::string_view s) { return decode_utf8_lossy(s).size(); }

// The tests run from the prefix inwards. The verbatim UNC form has to come first, because removing
// the four-character verbatim prefix would leave "UNC\..." and the path would be called not
// absolute instead of a network path. Any other verbatim path is judged by what follows the
// prefix.
ModuleDirVerdict windows_rules(std::string_view path) {
  if (starts_with(path, "\\\\?\\UNC\\")) return ModuleDirVerdict::NetworkPath;
  if (starts_with(path, "\\\\?\\")) {
    path.remove_prefix(4);
    if (char_count(path) < 2) return ModuleDirVerdict::NotAbsolute;
  }
  if (char_count(path) < 2) return ModuleDirVerdict::NotAbsolute;
  if (starts_with(path, "\\\\") || starts_with(path, "//")) return ModuleDirVerdict::NetworkPath;
  // A drive letter, a colon and a separator are all required. "C:a.dll" has no separator and
  // depends on the drive's current folder, so it is not absolute.
  const bool letter = path.size() >= 3 && ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z'));
  if (!letter || path[1] != ':' || (path[2] != '\\' && path[2] != '/')) return ModuleDirVerdict::NotAbsolute;
  // Whole components are compared, before the roots are looked at: "C:\Program Files\Temp\a.dll"
  // is refused although its root is allowed, while a folder named "Templates" is not affected.
  for (std::string_view c : split_any(path, "\\/"))
    if (iequals_ascii(c, "downloads") || iequals_ascii(c, "temp")) return ModuleDirVerdict::RefusedComponent;
  std::string norm = lower_ascii(path);
  std::replace(norm.begin(), norm.end(), '/', '\\');
  for (std::string_view root : {"c:\\windows\\system32", "c:\\windows\\syswow64", "c:\\program files",
                                "c:\\program files (x86)"}) {
    // The added separator stops a longer name from matching: without it "c:\program filesx\a.dll"
    // would pass as being under "c:\program files". It is also why the "(x86)" folder needs its
    // own entry.
    if (starts_with(norm, std::string(root) + "\\")) return ModuleDirVerdict::Allowed;
  }
  return ModuleDirVerdict::OutsideRoots;
}

// The roots must be given in lower case, because the path is lowered before the comparison; this
// is why the macOS list says "/library". Comparing this way ignores ASCII case even where the file
// system does not.
ModuleDirVerdict unix_rules(std::string_view path, std::initializer_list<std::string_view> roots) {
  if (starts_with(path, "\\\\")) return ModuleDirVerdict::NetworkPath;
  if (path.empty() || path[0] != '/') return ModuleDirVerdict::NotAbsolute;
  for (std::string_view c : split_any(path, "/"))
    if (iequals_ascii(c, "tmp")) return ModuleDirVerdict::RefusedComponent;
  const std::string norm = lower_ascii(path);
  for (std::string_view root : roots)
    if (starts_with(norm, std::string(root) + "/")) return ModuleDirVerdict::Allowed;
  return ModuleDirVerdict::OutsideRoots;
}

// Components of a path for paths_equal: a leading root marker, the verbatim
// flag, and the non-empty components other than ".".
struct PathParts {
  // Kept apart from the components so that a verbatim path and its plain form do not compare
  // equal.
  bool verbatim = false;
  bool rooted = false;
  std::vector<std::string_view> parts;
};

// For "/usr//lib/./a.so" this gives rooted and the parts usr, lib, a.so. A ".." stays as an
// ordinary part, since resolving it in text could go wrong across links. The parts point into the
// caller's text.
PathParts path_parts(std::string_view p) {
  PathParts out;
  if (starts_with(p, "\\\\?\\")) {
    out.verbatim = true;
    p.remove_prefix(4);
  }
  out.rooted = !p.empty() && (p[0] == '/' || p[0] == '\\');
  for (std::string_view c : split_any(p, "\\/"))
    if (!c.empty() && c != ".") out.parts.push_back(c);
  return out;
}

}  // namespace

std::string display(Provider p) {
  switch (p) {
    case Provider::Akis: return "Akis";
    case Provider::Etugra: return "Etugra";
    case Provider::Turktrust: return "Turktrust";
    case Provider::Eguven: return "Eguven";
    case Provider::EgmSm: return "EgmSm";
    case Provider::Unknown: return "Unknown";
  }
  return "Unknown";
}

// Gives fixed locations without asking whether the files exist. The order matters, because
// auto_select_module keeps it.
std::vector<CandidateModule> candidate_module_paths(Platform platform) {
  using P = Provider;
  switch (platform) {
    case Platform::Windows:
      return {
          {"C:\\Windows\\System32\\akisp11.dll", P::Akis},
          {"C:\\Windows\\System32\\eTPKCS11.dll", P::Etugra},
          {"C:\\Windows\\System32\\eToken.dll", P::Etugra},
          {"C:\\Program Files\\ArcSigner\\arksigner_p11.dll", P::Akis},
          {"C:\\Program Files\\E-Tuğra\\E-İmza\\eimzap11.dll", P::Etugra},
          {"C:\\Program Files\\TürkTrust\\Arnica\\arnica_pkcs11.dll", P::Turktrust},
          {"C:\\Program Files\\E-Güven\\eguvenp11.dll", P::Eguven},
          {"C:\\Program Files\\EGM\\egmp11.dll", P::EgmSm},
      };
    case Platform::MacOs:
      // The entries under /Applications lie outside the trusted macOS folders, so
      // is_known_module_path accepts them only through its comparison with this list.
      return {
          {"/usr/local/lib/libakisp11.dylib", P::Akis},
          {"/Library/AKİS/lib/libakisp11.dylib", P::Akis},
          {"/Library/AKİS/akisp11.dylib", P::Akis},
          {"/Library/E-Tuğra/eimzap11.dylib", P::Etugra},
          {"/usr/local/lib/libIDPrimePKCS11.dylib", P::Etugra},
          {"/Library/Frameworks/eToken.framework/Versions/Current/libIDPrimePKCS11.dylib", P::Etugra},
          {"/usr/local/lib/libeTPkcs11.dylib", P::Etugra},
          {"/Applications/ArcSigner.app/Contents/Resources/libakisp11.dylib", P::Akis},
          {"/Library/Frameworks/AkiS.framework/AkiS", P::Akis},
          {"/Applications/AKIS.app/Contents/Resources/libakisp11.dylib", P::Akis},
          {"/Applications/AKIS/libakisp11.dylib", P::Akis},
      };
    default:
      return {
          {"/usr/lib/libakisp11.so", P::Akis},
          {"/usr/lib/akisp11.so", P::Akis},
          {"/usr/lib/eimzap11.so", P::Etugra},
          {"/usr/lib/arnica_p11.so", P::Turktrust},
          {"/usr/local/lib/libakisp11.so", P::Akis},
          {"/usr/local/lib/eimzap11.so", P::Etugra},
          {"/opt/akis/libakisp11.so", P::Akis},
          {"/opt/etugra/eimzap11.so", P::Etugra},
          {"/usr/lib/aarch64-linux-gnu/libakisp11.so", P::Akis},
      };
  }
}

std::vector<std::string> windows_32bit_candidate_paths() {
  return {
      "C:\\Windows\\SysWOW64\\akisp11.dll",
      "C:\\Windows\\SysWOW64\\eTPKCS11.dll",
      "C:\\Windows\\SysWOW64\\eToken.dll",
      "C:\\Program Files (x86)\\ArcSigner\\arksigner_p11.dll",
      "C:\\Program Files (x86)\\E-Tuğra\\E-İmza\\eimzap11.dll",
      "C:\\Program Files (x86)\\TürkTrust\\Arnica\\arnica_pkcs11.dll",
      "C:\\Program Files (x86)\\E-Güven\\eguvenp11.dll",
  };
}

// Judges spelling only: links and ".." are not followed. A verdict about the file that will really
// be opened needs the canonical path, as resolve_approved_module obtains.
ModuleDirVerdict is_trusted_module_dir(std::string_view raw, Platform platform) {
  // The rules read text: bytes that are not UTF-8 become U+FFFD first.
  const std::string path = encode_utf8(decode_utf8_lossy(raw));
  switch (platform) {
    case Platform::Windows: return windows_rules(path);
    case Platform::MacOs: return unix_rules(path, {"/usr/local/lib", "/usr/lib", "/library"});
    default: return unix_rules(path, {"/usr/lib", "/usr/local/lib", "/opt"});
  }
}

// Ignores doubled or trailing separators and "." parts, and treats both slashes alike on every
// platform. Letter case counts, and nothing is looked up on disk, so a link and its target are
// different paths.
bool paths_equal(std::string_view a, std::string_view b) {
  const PathParts pa = path_parts(a), pb = path_parts(b);
  return pa.verbatim == pb.verbatim && pa.rooted == pb.rooted && pa.parts == pb.parts;
}

// Either ground is enough: the path lies in a trusted folder, or it is one of the candidates.
// Callers pass a canonical path when they want the link target judged.
bool is_known_module_path(std::string_view path, const std::vector<CandidateModule>& candidates,
                          Platform platform) {
  if (is_trusted_module_dir(path, platform) == ModuleDirVerdict::Allowed) return true;
  return std::any_of(candidates.begin(), candidates.end(),
                     [&](const CandidateModule& c) { return paths_equal(path, c.path); });
}

// The path has to exist, because the library resolves each link on the way; any failure gives
// nothing.
std::optional<std::string> canonicalize_path(const std::string& path) {
  std::error_code ec;
  auto p = std::filesystem::canonical(path, ec);
  if (ec) return std::nullopt;
  return p.string();
}

// Reads the file in blocks, so its size does not matter for memory. An empty file is not an error
// and gives the hash of no bytes. The result has 64 hex digits.
Result<std::string, IoError> sha256_file_hex(const std::string& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!f) return fail(IoError::from_errno(errno));
  std::error_code ec;
  // On Linux, opening a folder for reading can succeed and only the read fails, so folders are
  // turned away here with a clear error.
  if (std::filesystem::is_directory(path, ec)) return fail(IoError::from_errno(EISDIR));
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
    return fail(IoError{IoErrorKind::Other, 0, "SHA-256 unavailable"});
  unsigned char buf[8192];
  for (;;) {
    const std::size_t n = std::fread(buf, 1, sizeof buf, f.get());
    if (n > 0) EVP_DigestUpdate(ctx.get(), buf, n);
    // A short read means either the end of the file or an error, and only ferror tells which.
    // Without that test, the hash of a partly read file would be returned as if it were complete.
    // EIO stands in when errno holds nothing.
    if (n < sizeof buf) {
      if (std::ferror(f.get())) return fail(IoError::from_errno(errno ? errno : EIO));
      break;
    }
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  return hex_encode(std::span<const std::uint8_t>(md, len));
}

// The folder rule is applied twice. The first check refuses a path spelled outside the trusted
// folders even if it links into them; the second refuses a link such as /opt/a/p11.so that leads
// to /home/u/p11.so. The canonical path is returned, so callers go on with the file that was
// judged.
std::optional<std::string> resolve_approved_module(const std::optional<std::string>& path) {
  if (!path) return std::nullopt;
  if (is_trusted_module_dir(*path, kHostPlatform) != ModuleDirVerdict::Allowed) return std::nullopt;
  auto canon = canonicalize_path(*path);
  if (!canon) return std::nullopt;
  if (is_trusted_module_dir(*canon, kHostPlatform) != ModuleDirVerdict::Allowed) return std::nullopt;
  return canon;
}

// Cuts at the last slash of either kind, whatever the platform. "a/b.so" gives "b.so", a path
// without a separator is returned whole, and one ending in a separator gives an empty name.
std::optional<std::string> module_file_name(std::string_view path) {
  if (!is_valid_utf8(path)) return std::nullopt;
  const std::size_t cut = path.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

}  // namespace ravlek::core
