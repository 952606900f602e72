#pragma once
// Checks on a middleware module file itself: is it a regular file, which
// executable format it has, and for which processor architectures it was
// built, judged against the computer and the program's own executables.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "ravlek/result.hpp"

namespace ravlek::core {

enum class CpuArch : std::uint8_t { X86_64 = 0, Arm64 = 1, Arm64e = 2, X86 = 3, Other = 4 };

enum class ModuleFormat : std::uint8_t { MachO = 0, Pe = 1, Elf = 2 };

// One architecture found in a header, with the raw machine-type value.
struct ModuleArch {
  CpuArch arch = CpuArch::Other;
  std::uint32_t raw = 0;
};

struct ModuleHeader {
  ModuleFormat format = ModuleFormat::Elf;
  std::vector<ModuleArch> arches;  // file order; one per slice for universal Mach-O
};

enum class ModuleHeaderErrorKind { Io, Truncated, UnknownFormat, BadSliceCount };

struct ModuleHeaderError {
  ModuleHeaderErrorKind kind = ModuleHeaderErrorKind::UnknownFormat;
  std::string io_text;            // Io only: the system's text or "not a regular file"
  std::uint32_t slice_count = 0;  // BadSliceCount only
};

std::string display(const ModuleHeaderError& e);

// The kind of computer; one byte.
enum class HostArchKind : std::uint8_t {
  IntelMac = 0,
  AppleSiliconMac = 1,
  Windows64 = 2,
  LinuxX86_64 = 3,
  LinuxArm64 = 4,
  Other = 5,
};

// The kind this build runs on (x86-64 Linux here).
HostArchKind host_arch_kind();

enum class ModuleArchError : std::uint8_t {
  ModuleArm64OnlyOnIntel = 0,
  RosettaMissing = 1,
  Module32BitOnly = 2,
  UnsupportedModule = 3,
  NoCommonArch = 4,
  RouteArchMismatch = 5,
};

// "module is 32-bit only" and the like.
std::string display(ModuleArchError e);
// The variant's name ("Module32BitOnly"), for debug output.
std::string debug_name(ModuleArchError e);

enum class ArchOk : std::uint8_t { Native = 0, Translated = 1 };

// Reads at most the first 4096 bytes of the file and classifies them.
Result<ModuleHeader, ModuleHeaderError> read_module_header(const std::string& path);
// Classifies the first bytes of a file; never returns Io.
Result<ModuleHeader, ModuleHeaderError> parse_module_header(std::span<const std::uint8_t> bytes);

Result<ArchOk, ModuleArchError> check_module_arch(HostArchKind host, bool translation_available,
                                                  const ModuleHeader& module);
Result<ArchOk, ModuleArchError> module_arch_verdict(HostArchKind host, bool translation_available,
                                                    const ModuleHeader& module,
                                                    const std::vector<CpuArch>& application);

}  // namespace ravlek::core
