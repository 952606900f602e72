// Module header parsing and the architecture verdicts, over synthetic
// headers and real files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "ravlek/core/middleware/module_file.hpp"
#include "ravlek/test/temp_dir.hpp"

namespace ravlek::core {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Writes the lowest byte first: 128 becomes 80 00 00 00. The vector must already hold at + 4
// bytes.
void put_le32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
// Writes the highest byte first: 0xCAFEBABE becomes CA FE BA BE. The same size rule holds.
void put_be32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * (3 - i)));
}

// Builds the few fields the parser looks at: MZ at the start, the header offset at byte 60, and at
// that offset the signature PE followed by two zero bytes and the machine number. By default the
// machine lands in bytes 132 and 133. The size must be at least 64, since the offset field is
// written without a check.
Bytes pe(std::uint16_t machine, std::uint32_t offset = 128, std::size_t size = 256) {
  Bytes b(size, 0);
  b[0] = 'M';
  b[1] = 'Z';
  put_le32(b, 60, offset);
  // Added in 64 bits: for offset 0xFFFFFFFE a 32-bit sum would wrap to 4, pass the test and write
  // outside the vector. When the header does not fit, just the offset is left in place, which is
  // what the truncation rows need.
  if (std::uint64_t{offset} + 6 <= size) {
    b[offset] = 'P';
    b[offset + 1] = 'E';
    b[offset + 4] = static_cast<std::uint8_t>(machine);
    b[offset + 5] = static_cast<std::uint8_t>(machine >> 8);
  }
  return b;
}

// Byte 5 gives the byte order, 1 for little-endian and 2 for big-endian, and the machine number
// sits in bytes 18 and 19 in that order. So 183 in big-endian is 00 B7. Another order value is
// stored as given, with the machine in little-endian, for the row that must be refused.
Bytes elf(std::uint16_t machine, std::uint8_t order = 1) {
  Bytes b(64, 0);
  b[0] = 0x7F;
  b[1] = 'E';
  b[2] = 'L';
  b[3] = 'F';
  b[5] = order;
  if (order == 2) {
    b[18] = static_cast<std::uint8_t>(machine >> 8);
    b[19] = static_cast<std::uint8_t>(machine);
  } else {
    b[18] = static_cast<std::uint8_t>(machine);
    b[19] = static_cast<std::uint8_t>(machine >> 8);
  }
  return b;
}

struct Slice {
  std::uint32_t cputype, cpusubtype;
};
// An 8-byte header, then 20 bytes per slice or 32 in the wide form, with big-endian fields. The
// declared count can differ from the slices present; 0xFFFFFFFF means use the real count. Offsets
// and sizes of the slices stay zero, so these headers parse without any slice contents behind
// them.
Bytes fat(std::vector<Slice> slices, bool wide = false, std::uint32_t declared = 0xFFFFFFFF) {
  const std::size_t entry = wide ? 32 : 20;
  Bytes b(8 + slices.size() * entry, 0);
  put_be32(b, 0, wide ? 0xCAFEBABF : 0xCAFEBABE);
  put_be32(b, 4, declared == 0xFFFFFFFF ? static_cast<std::uint32_t>(slices.size()) : declared);
  for (std::size_t i = 0; i < slices.size(); ++i) {
    put_be32(b, 8 + i * entry, slices[i].cputype);
    put_be32(b, 12 + i * entry, slices[i].cpusubtype);
  }
  return b;
}

// Writing 0xCFFAEDFE highest byte first gives the bytes CF FA ED FE, the little-endian form of the
// 64-bit Mach-O magic 0xFEEDFACF. The fields after it are therefore little-endian.
Bytes thin(std::uint32_t cputype, std::uint32_t sub = 0) {
  Bytes b(32, 0);
  put_be32(b, 0, 0xCFFAEDFE);
  put_le32(b, 4, cputype);
  put_le32(b, 8, sub);
  return b;
}

// Keeps the order of the slices, so the comparisons below also check that order.
std::vector<CpuArch> arches(const ModuleHeader& h) {
  std::vector<CpuArch> out;
  for (const auto& a : h.arches) out.push_back(a.arch);
  return out;
}

TEST(ParseModuleHeader, RecognisesFormatsAndArchitectures) {
  struct Case {
    const char* name;
    Bytes bytes;
    ModuleFormat format;
    std::vector<CpuArch> arches;
    // The number of the first architecture as the file holds it, which is kept even when the
    // architecture is reported as Other.
    std::uint32_t first_raw;
  };
  // In the arm64e row the subtype is 0x80000002: the high bit is a flag beside the subtype 2, and
  // must not hide it. The big-endian ELF row fails if the machine is read in a fixed order, since
  // 00 B7 would become 0xB700.
  const Case cases[] = {
      {"PE x86-64", pe(0x8664), ModuleFormat::Pe, {CpuArch::X86_64}, 0x8664},
      {"PE arm64", pe(0xAA64), ModuleFormat::Pe, {CpuArch::Arm64}, 0xAA64},
      {"PE x86", pe(0x014C), ModuleFormat::Pe, {CpuArch::X86}, 0x014C},
      {"PE other", pe(0x01C4), ModuleFormat::Pe, {CpuArch::Other}, 0x01C4},
      {"ELF x86-64", elf(62), ModuleFormat::Elf, {CpuArch::X86_64}, 62},
      {"ELF aarch64 big-endian", elf(183, 2), ModuleFormat::Elf, {CpuArch::Arm64}, 183},
      {"ELF i386", elf(3), ModuleFormat::Elf, {CpuArch::X86}, 3},
      {"universal x86_64+arm64", fat({{0x01000007, 3}, {0x0100000C, 0}}), ModuleFormat::MachO,
       {CpuArch::X86_64, CpuArch::Arm64}, 0x01000007},
      {"universal 64-bit entries arm64e", fat({{0x0100000C, 0x80000002}}, true), ModuleFormat::MachO,
       {CpuArch::Arm64e}, 0x0100000C},
      {"thin arm64", thin(0x0100000C), ModuleFormat::MachO, {CpuArch::Arm64}, 0x0100000C},
      {"thin i386", thin(7), ModuleFormat::MachO, {CpuArch::X86}, 7},
  };
  for (const Case& c : cases) {
    auto h = parse_module_header(c.bytes);
    ASSERT_TRUE(h) << c.name << ": " << display(h.error());
    EXPECT_EQ(h->format, c.format) << c.name;
    EXPECT_EQ(arches(*h), c.arches) << c.name;
    EXPECT_EQ(h->arches.front().raw, c.first_raw) << c.name;
  }
}

TEST(ParseModuleHeader, RefusesShortAndUnknownInput) {
  Bytes text(100, 'a');
  Bytes far = pe(0x8664, 5000, 4096);  // header offset past the bytes read
  Bytes wrap = pe(0x8664, 0xFFFFFFFE, 256);  // o + 4 wraps in 32 bits
  // With 40 bytes there is no offset field at byte 60 to read, so MZ alone must not be enough.
  Bytes pe_short(40, 0);
  pe_short[0] = 'M';
  pe_short[1] = 'Z';
  Bytes not_pe = pe(0x8664);
  // Byte 129 is the E of the signature at offset 128.
  not_pe[129] = 'X';
  Bytes elf_bad_order = elf(62, 3);
  // One byte short: the machine number needs bytes 18 and 19, and the last one here is 18. The
  // magic is split into two literals because E is a hex digit and would join the \x7F escape.
  Bytes elf_short(19, 0);
  std::memcpy(elf_short.data(), "\x7F" "ELF\x02\x01", 6);
  Bytes be_thin(32, 0);
  // The magic in big-endian order, which the parser does not accept for a file with a single
  // architecture.
  put_be32(be_thin, 0, 0xFEEDFACF);
  Bytes fat_cut = fat({{0x01000007, 3}, {0x0100000C, 0}});
  // Two slices take 48 bytes and the second entry starts at 28, so it is cut after two bytes while
  // the first is whole. A partly readable list is refused as a whole.
  fat_cut.resize(30);

  struct Case {
    const char* name;
    Bytes bytes;
    ModuleHeaderErrorKind kind;
    // The declared count for BadSliceCount, and 0 for the other errors.
    std::uint32_t slices;
  };
  // The row with 17 slices has no entries behind its header, yet it must give BadSliceCount and
  // not Truncated: the count is judged before the length.
  const Case cases[] = {
      {"empty", {}, ModuleHeaderErrorKind::Truncated, 0},
      {"three bytes", {'M', 'Z', 0}, ModuleHeaderErrorKind::Truncated, 0},
      {"text", text, ModuleHeaderErrorKind::UnknownFormat, 0},
      {"PE header offset past the end", far, ModuleHeaderErrorKind::Truncated, 0},
      {"PE header offset wrapping 32 bits", wrap, ModuleHeaderErrorKind::Truncated, 0},
      {"MZ under 64 bytes", pe_short, ModuleHeaderErrorKind::Truncated, 0},
      {"MZ without PE signature", not_pe, ModuleHeaderErrorKind::UnknownFormat, 0},
      {"ELF with a bad byte order", elf_bad_order, ModuleHeaderErrorKind::UnknownFormat, 0},
      {"ELF under 20 bytes", elf_short, ModuleHeaderErrorKind::Truncated, 0},
      {"big-endian thin Mach-O", be_thin, ModuleHeaderErrorKind::UnknownFormat, 0},
      {"universal with 0 slices", fat({}, false, 0), ModuleHeaderErrorKind::BadSliceCount, 0},
      {"universal with 17 slices", fat({}, false, 17), ModuleHeaderErrorKind::BadSliceCount, 17},
      {"universal slice cut short", fat_cut, ModuleHeaderErrorKind::Truncated, 0},
  };
  for (const Case& c : cases) {
    auto h = parse_module_header(c.bytes);
    ASSERT_FALSE(h) << c.name;
    EXPECT_EQ(h.error().kind, c.kind) << c.name;
    EXPECT_EQ(h.error().slice_count, c.slices) << c.name;
  }
}

TEST(ReadModuleHeader, ReadsRealFilesAndRefusesFolders) {
  // Needs SoftHSM2 installed at this path and built for x86-64.
  auto own = read_module_header("/usr/lib/softhsm/libsofthsm2.so");
  ASSERT_TRUE(own) << display(own.error());
  EXPECT_EQ(own->format, ModuleFormat::Elf);
  EXPECT_EQ(arches(*own), std::vector<CpuArch>{CpuArch::X86_64});
  EXPECT_TRUE(check_module_arch(host_arch_kind(), false, *own));

  test::TempDir dir;
  auto folder = read_module_header(dir.path().string());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().kind, ModuleHeaderErrorKind::Io);
  EXPECT_EQ(display(folder.error()), "not a regular file");

  auto missing = read_module_header((dir / "missing.so").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ModuleHeaderErrorKind::Io);
  // The text comes from the system, so just its presence is checked.
  EXPECT_FALSE(missing.error().io_text.empty());

  // A big file: only its head is read, and a PE offset beyond 4096 bytes
  // counts as truncated even though the file holds it.
  Bytes big = pe(0x8664, 5000, 8192);
  test::write_file(dir / "big.dll", std::string(big.begin(), big.end()));
  auto h = read_module_header((dir / "big.dll").string());
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().kind, ModuleHeaderErrorKind::Truncated);
}

// The name is swapped between a module file and a FIFO while it is read. The
// FIFO must be refused from the open file itself: opened the blocking way it
// would hold the read until a writer came (here the swapper lets such a
// reader go, and its read of nothing shows as a truncated header).
TEST(ReadModuleHeader, AFifoSwappedInIsRefusedFromTheOpenFile) {
  test::TempDir dir;
  Bytes elf(64, 0);
  // The first six bytes of an x86-64 ELF file; together with the machine number below they are
  // enough for the parser.
  const std::uint8_t magic[] = {0x7F, 'E', 'L', 'F', 2, 1};
  std::memcpy(elf.data(), magic, sizeof magic);
  elf[18] = 62;  // x86-64
  test::write_file(dir / "real.so", std::string(elf.begin(), elf.end()));
  const std::string fifo = (dir / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string name = (dir / "module.so").string();
  const std::string staged = (dir / "staged").string();
  // The target is relative, so it is looked up in the folder of the link. The same holds for the
  // links the swapper makes.
  ASSERT_EQ(::symlink("real.so", name.c_str()), 0);

  // Written by this thread and read by the swapper, hence atomic.
  std::atomic<bool> done{false};
  std::thread swapper([&] {
    // Removes a leftover staged link first, because symlink fails when the name exists.
    for (bool to_fifo = true; !done; to_fifo = !to_fifo) {
      (void)::unlink(staged.c_str());
      // rename replaces the name in one step, so the reader finds one target or the other and no
      // moment without a file, which would show up as a further kind of error.
      if (::symlink(to_fifo ? "fifo" : "real.so", staged.c_str()) == 0) (void)::rename(staged.c_str(), name.c_str());
      // Opening a FIFO for writing without blocking fails while nobody reads it, so normally this
      // does nothing. If a reader is waiting, the open succeeds and lets it go, and the close
      // gives it an end of file. Without this a blocking read would hang the test.
      const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer >= 0) ::close(writer);
    }
  });
  int elf_read = 0, refused = 0;
  std::vector<std::string> others;
  // Many short reads, so that both targets are met and the swap has chances to fall between the
  // steps of one read.
  for (int i = 0; i < 20000; ++i) {
    auto h = read_module_header(name);
    if (h && h->format == ModuleFormat::Elf) {
      ++elf_read;
    } else if (!h && h.error().kind == ModuleHeaderErrorKind::Io && display(h.error()) == "not a regular file") {
      ++refused;
    } else if (others.size() < 5) {
      others.push_back(h ? "a header of another format" : display(h.error()));
    }
  }
  // Must be set before the join, or the swapper would not end. No assertion that leaves the test
  // may stand between the thread's start and its join, since destroying a running std::thread ends
  // the process.
  done = true;
  swapper.join();
  // Both results have to occur, or the test has not seen the swap at work.
  EXPECT_GT(elf_read, 0);
  EXPECT_GT(refused, 0);
  EXPECT_TRUE(others.empty()) << others.size() << " reads went through the FIFO, first: " << others.front();
}

TEST(CheckModuleArch, FollowsTheRulesOfEachHostKind) {
  using K = HostArchKind;
  using E = ModuleArchError;
  // These helpers unwrap the parse result unchecked, so the headers given to them must be ones the
  // parser accepts.
  const auto ph = [](std::uint16_t m) { return *parse_module_header(pe(m)); };
  const auto eh = [](std::uint16_t m) { return *parse_module_header(elf(m)); };
  const auto mh = [](std::vector<Slice> s) { return *parse_module_header(fat(std::move(s))); };
  // Built by hand, because the parser refuses a universal file with 0 slices.
  const ModuleHeader empty_macho{ModuleFormat::MachO, {}};
  struct Case {
    const char* name;
    K host;
    bool rosetta;
    ModuleHeader header;
    // When this is set the verdict must succeed and the error field is not looked at; when it is
    // empty the error is compared.
    std::optional<ArchOk> ok;
    E error;
  };
  // The host kind is passed in, so the rules for other systems run here. A foreign file format is
  // unsupported even when its machine number would suit. On Apple silicon a universal module is
  // Native through its arm64 slice, and an x86_64-only one needs Rosetta. An arm64e slice alone
  // does not count as arm64.
  const Case cases[] = {
      {"Windows x64 DLL", K::Windows64, false, ph(0x8664), ArchOk::Native, {}},
      {"Windows 32-bit DLL", K::Windows64, false, ph(0x014C), {}, E::Module32BitOnly},
      {"Windows ARM64 DLL", K::Windows64, false, ph(0xAA64), {}, E::UnsupportedModule},
      {"Windows given ELF", K::Windows64, false, eh(62), {}, E::UnsupportedModule},
      {"Linux x86-64 ELF", K::LinuxX86_64, false, eh(62), ArchOk::Native, {}},
      {"Linux i386 ELF", K::LinuxX86_64, false, eh(3), {}, E::Module32BitOnly},
      {"Linux given PE", K::LinuxX86_64, false, ph(0x8664), {}, E::UnsupportedModule},
      {"ARM Linux aarch64", K::LinuxArm64, false, eh(183), ArchOk::Native, {}},
      {"ARM Linux x86-64", K::LinuxArm64, false, eh(62), {}, E::UnsupportedModule},
      {"Intel Mac arm64 only", K::IntelMac, false, mh({{0x0100000C, 0}}), {}, E::ModuleArm64OnlyOnIntel},
      {"Intel Mac universal", K::IntelMac, false, mh({{0x0100000C, 0}, {0x01000007, 3}}), ArchOk::Native, {}},
      {"Apple silicon universal", K::AppleSiliconMac, false, mh({{0x01000007, 3}, {0x0100000C, 0}}),
       ArchOk::Native, {}},
      {"Apple silicon x86_64 only without Rosetta", K::AppleSiliconMac, false, mh({{0x01000007, 3}}), {},
       E::RosettaMissing},
      {"Apple silicon x86_64 only with Rosetta", K::AppleSiliconMac, true, mh({{0x01000007, 3}}),
       ArchOk::Translated, {}},
      {"Apple silicon arm64e only", K::AppleSiliconMac, false, mh({{0x0100000C, 2}}), {}, E::UnsupportedModule},
      {"Mach-O without slices", K::IntelMac, false, empty_macho, {}, E::UnsupportedModule},
      {"other host", K::Other, false, eh(62), {}, E::UnsupportedModule},
  };
  for (const Case& c : cases) {
    auto v = check_module_arch(c.host, c.rosetta, c.header);
    if (c.ok) {
      ASSERT_TRUE(v) << c.name << ": " << display(v.error());
      EXPECT_EQ(*v, *c.ok) << c.name;
    } else {
      ASSERT_FALSE(v) << c.name;
      EXPECT_EQ(v.error(), c.error) << c.name;
    }
  }
}

TEST(ModuleArchVerdict, LetsTheApplicationBinaryDecideOnAppleSilicon) {
  using E = ModuleArchError;
  const ModuleHeader both = *parse_module_header(fat({{0x01000007, 3}, {0x0100000C, 0}}));
  const ModuleHeader x64 = *parse_module_header(fat({{0x01000007, 3}}));
  const ModuleHeader arm = *parse_module_header(fat({{0x0100000C, 0}}));
  const ModuleHeader i386 = *parse_module_header(thin(7));
  const auto K = HostArchKind::AppleSiliconMac;

  // The last argument lists the architectures of the application binary. An arm64e application can
  // use the arm64 slice.
  EXPECT_EQ(*module_arch_verdict(K, false, both, {CpuArch::Arm64e}), ArchOk::Native);
  // The same module is Translated here: the application has x86_64 alone, so that slice is used
  // although an arm64 one is present.
  EXPECT_EQ(*module_arch_verdict(K, true, both, {CpuArch::X86_64}), ArchOk::Translated);
  EXPECT_EQ(module_arch_verdict(K, false, x64, {CpuArch::X86_64}).error(), E::RosettaMissing);
  // Rosetta is missing here too, but the answer is NoCommonArch, since installing it would not
  // give the two a shared architecture.
  EXPECT_EQ(module_arch_verdict(K, false, arm, {CpuArch::X86_64}).error(), E::NoCommonArch);
  // A 32-bit module is reported as such, before the missing common architecture.
  EXPECT_EQ(module_arch_verdict(K, true, i386, {CpuArch::Arm64}).error(), E::Module32BitOnly);
  // Other kinds take check_module_arch as it is.
  EXPECT_EQ(module_arch_verdict(HostArchKind::IntelMac, false, arm, {}).error(), E::ModuleArm64OnlyOnIntel);
}

TEST(ModuleArchError, DisplayTextsAndNames) {
  // The texts are compared in full. The one for NoCommonArch also ends the message that
  // list_client_test expects for a bad CPU type.
  const std::pair<ModuleArchError, const char*> texts[] = {
      {ModuleArchError::ModuleArm64OnlyOnIntel, "module is arm64-only but this Mac is Intel"},
      {ModuleArchError::RosettaMissing, "module is x86_64-only and Rosetta is not installed"},
      {ModuleArchError::Module32BitOnly, "module is 32-bit only"},
      {ModuleArchError::UnsupportedModule, "module format or architecture is not supported on this host"},
      {ModuleArchError::NoCommonArch, "module and application binary share no architecture"},
      {ModuleArchError::RouteArchMismatch,
       "child architecture differs from the one the certificate was listed with"},
  };
  for (const auto& [e, t] : texts) EXPECT_EQ(display(e), t);
  EXPECT_EQ(debug_name(ModuleArchError::NoCommonArch), "NoCommonArch");
  // Ties the test to an x86-64 Linux host.
  EXPECT_EQ(host_arch_kind(), HostArchKind::LinuxX86_64);
}

}  // namespace
}  // namespace ravlek::core
