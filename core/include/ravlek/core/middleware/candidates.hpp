#pragma once
// Which PKCS#11 middleware module files may be used and where they are
// found: the built-in install locations of the token makers and the
// trusted-folder policy for hand-picked files.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ravlek/core/base/io_error.hpp"
#include "ravlek/result.hpp"

namespace ravlek::core {

// Middleware family of a module; one byte.
enum class Provider : std::uint8_t {
  Akis = 0,
  Etugra = 1,
  Turktrust = 2,
  Eguven = 3,
  EgmSm = 4,
  Unknown = 5,  // the approved hand-picked module
};

// "Akis", "Etugra", ... as shown where the family is displayed.
std::string display(Provider p);

struct CandidateModule {
  std::string path;
  Provider vendor = Provider::Unknown;
};

// Selects the rule set and the built-in list.
enum class Platform : std::uint8_t { Windows = 0, MacOs = 1, Linux = 2 };

// The platform this build runs on; every caller passes it.
inline constexpr Platform kHostPlatform = Platform::Linux;

// Answer of the trusted-folder policy; one byte.
enum class ModuleDirVerdict : std::uint8_t {
  NotAbsolute = 0,
  OutsideRoots = 1,
  RefusedComponent = 2,
  NetworkPath = 3,
  Allowed = 255,
};

// The built-in list of a platform, in trial order (codes other than Windows
// and macOS give the Linux list).
std::vector<CandidateModule> candidate_module_paths(Platform platform);
// The 32-bit counterparts of the Windows list (the system check's notice).
std::vector<std::string> windows_32bit_candidate_paths();

// Pure text test of the trusted-folder policy; touches no file.
ModuleDirVerdict is_trusted_module_dir(std::string_view path, Platform platform);
// Component-wise path equality ("\" and "/" alike, "." and repeated
// separators ignored, case matters, "\\?\" never equals its plain form).
bool paths_equal(std::string_view a, std::string_view b);
bool is_known_module_path(std::string_view path, const std::vector<CandidateModule>& candidates,
                          Platform platform);
// Final path of an existing file (realpath), or nothing.
std::optional<std::string> canonicalize_path(const std::string& path);
// SHA-256 of the whole file as 64 lowercase hexadecimal digits.
Result<std::string, IoError> sha256_file_hex(const std::string& path);
// Canonical path of a hand-picked module that passes the trusted-folder
// policy before and after canonicalisation.
std::optional<std::string> resolve_approved_module(const std::optional<std::string>& path);

// The file name of a path: the text after its last '/' or '\'; none when the
// path is not valid UTF-8.
std::optional<std::string> module_file_name(std::string_view path);

}  // namespace ravlek::core
