/*
 * Finds out from the first bytes of a PE, ELF or Mach-O file which processors it is built for, and
 * decides whether this host can load it. read_module_header opens the file and passes at most one
 * header block to parse_module_header, which works on bytes alone and returns the format with one
 * entry per architecture. check_module_arch weighs that against the host, and module_arch_verdict
 * adds the application's own architectures on Apple silicon. Failures come back as error values,
 * with separate kinds for reading the header and for judging it, and the display functions turn
 * them into text.
 */
#include "ravlek/core/middleware/module_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "ravlek/platform/files.hpp"

namespace ravlek::core {
namespace {

// Enough for the largest universal header accepted below: 8 + 16 * 32 = 520 bytes. A PE header
// that starts beyond this block is reported as truncated, however long the file is.
constexpr std::size_t kHeaderBytes = 4096;

ModuleHeaderError err(ModuleHeaderErrorKind k) { return ModuleHeaderError{k, {}, 0}; }
ModuleHeaderError io(std::string text) { return ModuleHeaderError{ModuleHeaderErrorKind::Io, std::move(text), 0}; }

// The four readers do not check bounds; parse_module_header compares the offset with the length
// before each call. They build the value byte by byte, so the host's own byte order and alignment
// play no part.
std::uint16_t le16(std::span<const std::uint8_t> b, std::uint64_t o) {
  return static_cast<std::uint16_t>(b[o] | (b[o + 1] << 8));
}
std::uint16_t be16(std::span<const std::uint8_t> b, std::uint64_t o) {
  return static_cast<std::uint16_t>((b[o] << 8) | b[o + 1]);
}
std::uint32_t le32(std::span<const std::uint8_t> b, std::uint64_t o) {
  // Widened before shifting: a byte of 0x80 or more moved up 24 bits would not fit in a signed
  // int.
  return static_cast<std::uint32_t>(b[o]) | (static_cast<std::uint32_t>(b[o + 1]) << 8) |
         (static_cast<std::uint32_t>(b[o + 2]) << 16) | (static_cast<std::uint32_t>(b[o + 3]) << 24);
}
std::uint32_t be32(std::span<const std::uint8_t> b, std::uint64_t o) {
  return (static_cast<std::uint32_t>(b[o]) << 24) | (static_cast<std::uint32_t>(b[o + 1]) << 16) |
         (static_cast<std::uint32_t>(b[o + 2]) << 8) | static_cast<std::uint32_t>(b[o + 3]);
}

bool starts_with(std::span<const std::uint8_t> b, std::initializer_list<std::uint8_t> sig) {
  if (b.size() < sig.size()) return false;
  return std::equal(sig.begin(), sig.end(), b.begin());
}

// The top byte of the subtype holds flags and is masked off, so 0x80000002 still counts as subtype
// 2, which is arm64e.
CpuArch macho_arch(std::uint32_t cputype, std::uint32_t cpusubtype) {
  switch (cputype) {
    case 0x01000007: return CpuArch::X86_64;
    case 0x0100000C: return (cpusubtype & 0x00FFFFFFu) == 2 ? CpuArch::Arm64e : CpuArch::Arm64;
    case 7: return CpuArch::X86;
    default: return CpuArch::Other;
  }
}

// Compares exactly: Arm64e does not count as Arm64, so a module with only an arm64e slice fails
// the Arm64 tests below.
bool has(const ModuleHeader& h, CpuArch a) {
  return std::any_of(h.arches.begin(), h.arches.end(), [a](const ModuleArch& m) { return m.arch == a; });
}

}  // namespace

std::string display(const ModuleHeaderError& e) {
  switch (e.kind) {
    case ModuleHeaderErrorKind::Io: return e.io_text;
    case ModuleHeaderErrorKind::Truncated: return "file is truncated";
    case ModuleHeaderErrorKind::UnknownFormat: return "unknown executable format";
    case ModuleHeaderErrorKind::BadSliceCount:
      return "universal binary declares " + std::to_string(e.slice_count) + " slices";
  }
  return "unknown module header error";
}

// Settled when the program is built, not by asking the machine. A build for anything but these two
// Linux targets gives Other, which check_module_arch refuses for every module.
HostArchKind host_arch_kind() {
#if defined(__linux__) && defined(__x86_64__)
  return HostArchKind::LinuxX86_64;
#elif defined(__linux__) && defined(__aarch64__)
  return HostArchKind::LinuxArm64;
#else
  return HostArchKind::Other;
#endif
}

std::string display(ModuleArchError e) {
  switch (e) {
    case ModuleArchError::ModuleArm64OnlyOnIntel: return "module is arm64-only but this Mac is Intel";
    case ModuleArchError::RosettaMissing: return "module is x86_64-only and Rosetta is not installed";
    case ModuleArchError::Module32BitOnly: return "module is 32-bit only";
    case ModuleArchError::UnsupportedModule: return "module format or architecture is not supported on this host";
    case ModuleArchError::NoCommonArch: return "module and application binary share no architecture";
    case ModuleArchError::RouteArchMismatch:
      return "child architecture differs from the one the certificate was listed with";
  }
  return "module format or architecture is not supported on this host";
}

std::string debug_name(ModuleArchError e) {
  switch (e) {
    case ModuleArchError::ModuleArm64OnlyOnIntel: return "ModuleArm64OnlyOnIntel";
    case ModuleArchError::RosettaMissing: return "RosettaMissing";
    case ModuleArchError::Module32BitOnly: return "Module32BitOnly";
    case ModuleArchError::UnsupportedModule: return "UnsupportedModule";
    case ModuleArchError::NoCommonArch: return "NoCommonArch";
    case ModuleArchError::RouteArchMismatch: return "RouteArchMismatch";
  }
  return "UnsupportedModule";
}

Result<ModuleHeader, ModuleHeaderError> parse_module_header(std::span<const std::uint8_t> b) {
  // Offsets are 64-bit throughout: a 32-bit header offset plus 4 or 6 must
  // not wrap around and pass the length check.
  const std::uint64_t n = b.size();
  // Each signature needs at least two to four bytes, so a file this short, an empty one included,
  // is called truncated rather than unknown.
  if (n <= 3) return fail(err(ModuleHeaderErrorKind::Truncated));

  if (starts_with(b, {'M', 'Z'})) {
    // The offset of the PE header is the four bytes at 60 to 63, hence the minimum of 64.
    if (n < 64) return fail(err(ModuleHeaderErrorKind::Truncated));
    const std::uint64_t o = le32(b, 60);
    // Checked in two steps: four bytes for the signature, then two more for the machine field. A
    // wrong signature is thus reported as an unknown format even when the file ends right behind
    // it.
    if (o + 4 > n) return fail(err(ModuleHeaderErrorKind::Truncated));
    if (!(b[o] == 'P' && b[o + 1] == 'E' && b[o + 2] == 0 && b[o + 3] == 0))
      return fail(err(ModuleHeaderErrorKind::UnknownFormat));
    if (o + 6 > n) return fail(err(ModuleHeaderErrorKind::Truncated));
    const std::uint16_t machine = le16(b, o + 4);
    CpuArch a = CpuArch::Other;
    if (machine == 0x8664) a = CpuArch::X86_64;
    else if (machine == 0xAA64) a = CpuArch::Arm64;
    else if (machine == 0x014C) a = CpuArch::X86;
    // The raw machine number is kept beside the mapped architecture, so a processor mapped to
    // Other can still be identified.
    return ModuleHeader{ModuleFormat::Pe, {{a, machine}}};
  }

  if (starts_with(b, {0x7F, 'E', 'L', 'F'})) {
    if (n < 6) return fail(err(ModuleHeaderErrorKind::Truncated));
    // Byte 5 gives the byte order of the fields that follow, 1 for little and 2 for big endian.
    // The machine field at 18 must be read in that order: the bytes 3E 00 mean 62, x86-64, only in
    // little endian.
    const std::uint8_t order = b[5];
    if (order != 1 && order != 2) return fail(err(ModuleHeaderErrorKind::UnknownFormat));
    if (n < 20) return fail(err(ModuleHeaderErrorKind::Truncated));
    const std::uint16_t machine = order == 1 ? le16(b, 18) : be16(b, 18);
    CpuArch a = CpuArch::Other;
    if (machine == 62) a = CpuArch::X86_64;
    else if (machine == 183) a = CpuArch::Arm64;
    else if (machine == 3) a = CpuArch::X86;
    return ModuleHeader{ModuleFormat::Elf, {{a, machine}}};
  }

  // Universal headers are big endian on every host, unlike the single Mach-O headers accepted
  // further down.
  const bool fat32 = starts_with(b, {0xCA, 0xFE, 0xBA, 0xBE});
  const bool fat64 = starts_with(b, {0xCA, 0xFE, 0xBA, 0xBF});
  if (fat32 || fat64) {
    if (n < 8) return fail(err(ModuleHeaderErrorKind::Truncated));
    const std::uint32_t count = be32(b, 4);
    // The limit also turns away Java class files, which begin with the same four bytes as the
    // 32-bit form: their version field lands here, and a value such as 52 is no plausible slice
    // count.
    if (count < 1 || count > 16) {
      ModuleHeaderError e = err(ModuleHeaderErrorKind::BadSliceCount);
      e.slice_count = count;
      return fail(e);
    }
    // The 64-bit form has wider offset and size fields. The processor type and subtype come first
    // in both, so the loop reads them alike.
    const std::uint64_t entry = fat32 ? 20 : 32;
    ModuleHeader h{ModuleFormat::MachO, {}};
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::uint64_t at = 8 + i * entry;
      // The whole entry must be present, not just the two fields used. With three 32-bit entries
      // the last starts at 48, so 68 bytes are needed.
      if (at + entry > n) return fail(err(ModuleHeaderErrorKind::Truncated));
      const std::uint32_t cputype = be32(b, at);
      const std::uint32_t cpusubtype = be32(b, at + 4);
      h.arches.push_back({macho_arch(cputype, cpusubtype), cputype});
    }
    return h;
  }

  // The little-endian 32-bit and 64-bit forms keep type and subtype at the same offsets. The
  // big-endian forms are not matched and end as an unknown format.
  if (starts_with(b, {0xCE, 0xFA, 0xED, 0xFE}) || starts_with(b, {0xCF, 0xFA, 0xED, 0xFE})) {
    if (n < 12) return fail(err(ModuleHeaderErrorKind::Truncated));
    const std::uint32_t cputype = le32(b, 4);
    const std::uint32_t cpusubtype = le32(b, 8);
    return ModuleHeader{ModuleFormat::MachO, {{macho_arch(cputype, cpusubtype), cputype}}};
  }

  return fail(err(ModuleHeaderErrorKind::UnknownFormat));
}

Result<ModuleHeader, ModuleHeaderError> read_module_header(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  if (ec) return fail(io(ec.message()));
  if (st.type() == fs::file_type::not_found) return fail(io(std::strerror(ENOENT)));
  // Checked before opening, so that a folder, pipe or device gets a plain message and is not
  // opened at all in the ordinary case.
  if (!fs::is_regular_file(st)) return fail(io("not a regular file"));

  // Opened without blocking and judged by the open descriptor: a FIFO or a
  // device swapped in after the check above can neither hold the open up
  // nor be read as the module.
  platform::File file;
  if (const int e = platform::open_read_nonblocking(path, file)) return fail(io(std::strerror(e)));
  bool regular = false;
  std::uint64_t size = 0;
  if (const int e = platform::describe_open_file(file, regular, size)) return fail(io(std::strerror(e)));
  if (!regular) return fail(io("not a regular file"));

  std::vector<std::uint8_t> buf(kHeaderBytes);
  std::size_t got = 0;
  if (const int e = platform::read_up_to(file, buf, got)) return fail(io(std::strerror(e)));
  // Cut to the bytes really read. Otherwise the zero filling of the buffer would count as file
  // content and a short file would pass the length checks.
  buf.resize(got);
  return parse_module_header(buf);
}

// First requires the one format the host can load, then looks for an architecture. Within each
// host the usable ones are tested first, so an extra slice for another processor never spoils a
// module that has a fitting one.
Result<ArchOk, ModuleArchError> check_module_arch(HostArchKind host, bool translation_available,
                                                  const ModuleHeader& m) {
  ModuleFormat expected;
  switch (host) {
    case HostArchKind::IntelMac:
    case HostArchKind::AppleSiliconMac: expected = ModuleFormat::MachO; break;
    case HostArchKind::Windows64: expected = ModuleFormat::Pe; break;
    case HostArchKind::LinuxX86_64:
    case HostArchKind::LinuxArm64: expected = ModuleFormat::Elf; break;
    default: return fail(ModuleArchError::UnsupportedModule);
  }
  if (m.format != expected || m.arches.empty()) return fail(ModuleArchError::UnsupportedModule);

  switch (host) {
    case HostArchKind::IntelMac:
      if (has(m, CpuArch::X86_64)) return ArchOk::Native;
      // Tested before the 32-bit case: a module with arm64 and x86 slices is reported as
      // arm64-only, not as 32-bit only.
      if (has(m, CpuArch::Arm64)) return fail(ModuleArchError::ModuleArm64OnlyOnIntel);
      if (has(m, CpuArch::X86)) return fail(ModuleArchError::Module32BitOnly);
      return fail(ModuleArchError::UnsupportedModule);
    case HostArchKind::AppleSiliconMac:
      // Native is preferred whenever an arm64 slice exists; translation is considered only for a
      // module without one.
      if (has(m, CpuArch::Arm64)) return ArchOk::Native;
      if (has(m, CpuArch::X86_64)) {
        if (translation_available) return ArchOk::Translated;
        return fail(ModuleArchError::RosettaMissing);
      }
      if (has(m, CpuArch::X86)) return fail(ModuleArchError::Module32BitOnly);
      return fail(ModuleArchError::UnsupportedModule);
    case HostArchKind::Windows64:
    case HostArchKind::LinuxX86_64:
      if (has(m, CpuArch::X86_64)) return ArchOk::Native;
      if (has(m, CpuArch::X86)) return fail(ModuleArchError::Module32BitOnly);
      return fail(ModuleArchError::UnsupportedModule);
    case HostArchKind::LinuxArm64:
      if (has(m, CpuArch::Arm64)) return ArchOk::Native;
      return fail(ModuleArchError::UnsupportedModule);
    default: return fail(ModuleArchError::UnsupportedModule);
  }
}

// On Apple silicon the child runs the application's own binary, so module and application must
// share an architecture. On other hosts app is not looked at and the plain check decides.
Result<ArchOk, ModuleArchError> module_arch_verdict(HostArchKind host, bool translation_available,
                                                    const ModuleHeader& m,
                                                    const std::vector<CpuArch>& app) {
  if (host != HostArchKind::AppleSiliconMac) return check_module_arch(host, translation_available, m);
  auto app_has = [&](CpuArch a) { return std::find(app.begin(), app.end(), a) != app.end(); };
  const bool app_arm = app_has(CpuArch::Arm64) || app_has(CpuArch::Arm64e);
  if (app_arm && has(m, CpuArch::Arm64)) return ArchOk::Native;
  // Reached when no native pairing exists. An x86_64-only application with a universal module
  // gives Translated here, though check_module_arch alone would say Native.
  if (has(m, CpuArch::X86_64) && app_has(CpuArch::X86_64)) {
    if (translation_available) return ArchOk::Translated;
    return fail(ModuleArchError::RosettaMissing);
  }
  // The plain check now serves to find the more exact reason. A 32-bit module is still reported as
  // such; if the host could have loaded the module, the application is what does not fit, and the
  // answer is NoCommonArch. An arm64-only application with an x86_64 module ends there when
  // translation is available.
  auto plain = check_module_arch(host, translation_available, m);
  if (!plain) return fail(plain.error());
  return fail(ModuleArchError::NoCommonArch);
}

}  // namespace ravlek::core
