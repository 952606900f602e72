/*
 * Checks the audit log from the bottom up: time texts, one record as a JSON line, the action
 * names, then a log file in a temporary folder. The file tests drive open, write and rotate
 * through real files and then read back the live log and its numbered generations, where a higher
 * number is older. Size limits are reached by resizing a file, and ages by writing a chosen date
 * into it. The last two tests fork, so that several processes work on one log at the same time;
 * the parent waits for its children before it reads the files.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <vector>

#include "ravlek/core/base/audit.hpp"
#include "ravlek/test/temp_dir.hpp"

namespace fs = std::filesystem;
using ravlek::core::AuditAction;
using ravlek::core::AuditErrorKind;
using ravlek::core::AuditLog;
using ravlek::core::AuditRecord;
using ravlek::test::read_file;
using ravlek::test::TempDir;
using ravlek::test::write_file;

namespace {

// The newline that ends the last record adds no extra element, so the size equals the number of
// records: "a\nb\n" gives two lines. An unterminated rest would count as a line too.
std::vector<std::string> lines_of(const fs::path& p) {
  std::vector<std::string> out;
  std::istringstream in(read_file(p));
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Fractions and negative values are allowed; a negative one gives a date in the future. The
// product is cut to whole seconds: 31.001 days become 2678486 seconds, 86 more than 31 full days.
// With zero nanoseconds the text is 20 characters ending in Z, which the age test relies on when
// it cuts off the Z.
std::string ts_days_ago(double days) {
  const auto secs = static_cast<std::int64_t>(::time(nullptr)) - static_cast<std::int64_t>(days * 86400);
  return ravlek::core::format_rfc3339(secs, 0);
}

// Throws because the ASSERT macros work only in functions returning void; the test framework
// reports the exception as a failure of the calling test. The log is moved out of the result, so
// the caller owns it.
AuditLog open_ok(const fs::path& folder) {
  auto r = AuditLog::open(folder);
  if (!r) throw std::runtime_error(display(r.error()));
  return std::move(*r);
}

TEST(AuditTime, FormatsRfc3339WithTrimmedFraction) {
  struct Case {
    std::int64_t secs;
    std::uint32_t nanos;
    const char* text;
  };
  // The fraction is nine digits without its trailing zeros: 100 nanoseconds are 000000100 and
  // print as .0000001, and zero leaves out the point as well. Seconds outside the years 0000 to
  // 9999 give the epoch text, since the year has only four digits.
  const Case cases[] = {
      {0, 0, "1970-01-01T00:00:00Z"},
      {1766113553, 0, "2025-12-19T03:05:53Z"},
      {1766113553, 500000000, "2025-12-19T03:05:53.5Z"},
      {1766113553, 123456789, "2025-12-19T03:05:53.123456789Z"},
      {1766113553, 100, "2025-12-19T03:05:53.0000001Z"},
      {951782400, 0, "2000-02-29T00:00:00Z"},
      {-1, 0, "1969-12-31T23:59:59Z"},
      {253402300799, 0, "9999-12-31T23:59:59Z"},
      {253402300800, 0, "1970-01-01T00:00:00Z"},     // year 10000
      {-62167219201, 0, "1970-01-01T00:00:00Z"},     // year -1
  };
  for (const auto& c : cases) EXPECT_EQ(ravlek::core::format_rfc3339(c.secs, c.nanos), c.text) << c.secs;
  const std::string now = ravlek::core::now_rfc3339();
  // 20 is the length without a fraction; the current time may carry one and be longer.
  ASSERT_GE(now.size(), 20u);
  EXPECT_EQ(now.back(), 'Z');
  // An unparsable text becomes 0 through value_or and fails the comparison, instead of reading an
  // empty optional.
  EXPECT_EQ(ravlek::core::parse_rfc3339(now).value_or(0) / 10, ::time(nullptr) / 10);
}

// The offset is subtracted to reach UTC: 06:05:53+03:00 and 23:05:53-04:00 of the day before are
// both 03:05:53Z. A fraction is dropped, not rounded, so .999999 stays in the same second. The
// empty results cover days and hours that don't exist, a missing zone, a point without digits, an
// offset without its colon and trailing text.
TEST(AuditTime, ParsesRfc3339WithAnyOffset) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> secs;
  };
  const Case cases[] = {
      {"2025-12-19T03:05:53Z", 1766113553},
      {"2025-12-19t03:05:53z", 1766113553},
      {"2025-12-19T03:05:53.999999Z", 1766113553},
      {"2025-12-19T06:05:53+03:00", 1766113553},
      {"2025-12-18T23:05:53-04:00", 1766113553},
      {"2000-02-29T00:00:00Z", 951782400},
      {"2001-02-29T00:00:00Z", std::nullopt},
      {"2025-13-01T00:00:00Z", std::nullopt},
      {"2025-12-19T24:00:00Z", std::nullopt},
      {"2025-12-19T03:05:53", std::nullopt},
      {"2025-12-19T03:05:53.Z", std::nullopt},
      {"2025-12-19T03:05:53+0300", std::nullopt},
      {"2025-12-19T03:05:53Z ", std::nullopt},
      {"", std::nullopt},
      {"yesterday", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ravlek::core::parse_rfc3339(c.text), c.secs) << c.text;
}

TEST(AuditRecordLine, KeysInOrderOptionalOnesLeftOut) {
  AuditRecord minimal;
  minimal.ts = "2025-12-19T03:05:53Z";
  minimal.action = AuditAction::HelperStarted;
  minimal.success = true;
  EXPECT_EQ(*ravlek::core::serialize_audit_record(minimal),
            R"({"ts":"2025-12-19T03:05:53Z","action":"helper_started","success":true})");

  // The optional fields are set in the reverse of their output order, which shows that the
  // serializer fixes the order. A field appears because it was set, not because of its value:
  // has_role is false and is still written.
  AuditRecord full = minimal;
  full.action = AuditAction::ManualPkcs11ModuleAutoloaded;
  full.success = false;
  full.role_mac = "m";
  full.role_len = 4;
  full.has_role = false;
  full.role_name = "unknown";
  full.pades_level = "B";
  full.file = "a\"b\\c\n";
  full.error = "ş";
  full.cert_thumbprint = "ab";
  full.demand_id = "d";
  EXPECT_EQ(*ravlek::core::serialize_audit_record(full),
            "{\"ts\":\"2025-12-19T03:05:53Z\",\"action\":\"manual_pkcs11_module_autoloaded\","
            "\"demand_id\":\"d\",\"cert_thumbprint\":\"ab\",\"success\":false,\"error\":\"ş\","
            "\"file\":\"a\\\"b\\\\c\\n\",\"pades_level\":\"B\",\"role_name\":\"unknown\","
            "\"has_role\":false,\"role_len\":4,\"role_mac\":\"m\"}");

  AuditRecord bad = minimal;
  // The byte 0xff can't occur in UTF-8, so the record has no valid JSON form. The caller gets an
  // error value, not an exception.
  bad.error = std::string("\xff");
  auto r = ravlek::core::serialize_audit_record(bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, AuditErrorKind::Serialize);
  // rfind with start 0 can match only at the beginning, so this tests the prefix and leaves the
  // detail after it open.
  EXPECT_EQ(display(r.error()).rfind("audit log serialization failed: ", 0), 0u);
}

TEST(AuditRecordLine, TwentyTwoActionNamesInOrder) {
  const char* names[] = {"helper_started",
                         "helper_stopped",
                         "list_certs",
                         "sign",
                         "sign_pdf",
                         "pin_prompt_shown",
                         "pin_prompt_cancelled",
                         "login_failed",
                         "pin_locked_refused",
                         "token_not_found",
                         "autostart_enabled",
                         "autostart_disabled",
                         "update_available",
                         "update_installed",
                         "update_failed",
                         "manual_pkcs11_module_approved",
                         "manual_pkcs11_module_autoloaded",
                         "origin_action_denied",
                         "child_module_rejected",
                         "audit_role_key_regenerated",
                         "trust_root_added",
                         "trust_root_removed"};
  // A new action stops the build here until its name is added to the list. The loop below casts
  // each index to the enum, so the list must follow the numeric order of the enum values.
  static_assert(std::size(names) == ravlek::core::kAuditActionCount);
  for (std::size_t i = 0; i < std::size(names); ++i)
    EXPECT_EQ(ravlek::core::name(static_cast<AuditAction>(i)), names[i]);
}

TEST(AuditLogFile, OpenCreatesFolderAndAppendsLines) {
  TempDir dir;
  // Two levels that don't exist yet, so open has to create the parent as well.
  const auto folder = dir / "a" / "b";
  auto log = open_ok(folder);
  EXPECT_EQ(log.path(), folder / "audit.log");
  ASSERT_TRUE(log.write(AuditRecord::make(AuditAction::HelperStarted, true)));
  auto denied = AuditRecord::make(AuditAction::OriginActionDenied, false);
  denied.error = "ACTION_NOT_ALLOWED_FOR_ORIGIN";
  ASSERT_TRUE(log.write(denied));
  // A second handle appends after the first one's lines.
  ASSERT_TRUE(open_ok(folder).write(AuditRecord::make(AuditAction::HelperStopped, true)));
  const std::string text = read_file(log.path());
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find('\r'), std::string::npos);
  auto lines = lines_of(log.path());
  ASSERT_EQ(lines.size(), 3u);
  // The middle line is the denied record, the one with an optional field set by hand; its time was
  // filled in by make.
  auto j = nlohmann::json::parse(lines[1]);
  EXPECT_EQ(j["action"], "origin_action_denied");
  EXPECT_EQ(j["error"], "ACTION_NOT_ALLOWED_FOR_ORIGIN");
  EXPECT_EQ(nlohmann::json::parse(lines[2])["action"], "helper_stopped");
  EXPECT_TRUE(ravlek::core::parse_rfc3339(j["ts"].get<std::string>()));
}

TEST(AuditLogFile, OpenFailuresNameThePath) {
  // The two cases fail at different steps, and the path in the message shows which: the folder
  // itself when it can't be created, the log file when the folder is fine but the file can't be
  // opened.
  struct Case {
    const char* name;
    std::function<fs::path(const fs::path&)> arrange;  // returns the folder to open
    std::string failing;                                 // relative to the temp folder
  };
  const Case cases[] = {
      {"folder through a file",
       [](const fs::path& d) {
         write_file(d / "f", "x");
         return d / "f" / "logs";
       },
       "f/logs"},
      {"audit.log is a folder",
       [](const fs::path& d) {
         fs::create_directories(d / "logs" / "audit.log");
         return d / "logs";
       },
       "logs/audit.log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The obstacle must exist before the open, so arrange runs while the argument is evaluated.
    auto r = AuditLog::open(c.arrange(dir.path()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, AuditErrorKind::Io);
    EXPECT_EQ(display(r.error()).rfind("audit log IO failed at " + (dir.path() / c.failing).string() + ": ", 0),
              0u)
        << display(r.error());
  }
}

TEST(AuditLogFile, SizeRuleAtOpen) {
  struct Case {
    std::uint64_t size;
    bool rotates;
  };
  // The limit itself is still allowed; one byte more rotates.
  for (const Case c : {Case{AuditLog::kMaxBytes, false}, Case{AuditLog::kMaxBytes + 1, true}}) {
    SCOPED_TRACE(c.size);
    TempDir dir;
    write_file(dir / "audit.log", "");
    // Growing an empty file fills it with zero bytes. That content holds no date, so size alone
    // decides here.
    fs::resize_file(dir / "audit.log", c.size);
    auto log = open_ok(dir.path());
    EXPECT_EQ(fs::exists(dir / "audit.log.1"), c.rotates);
    EXPECT_EQ(fs::file_size(dir / "audit.log"), c.rotates ? 0 : c.size);
  }
}

TEST(AuditLogFile, AgeRuleAtOpen) {
  struct Case {
    const char* name;
    std::string first_line;
    bool rotates;
  };
  const Case cases[] = {
      {"30 days 23 hours", R"({"ts":")" + ts_days_ago(30 + 23.0 / 24) + R"(","action":"sign"})", false},
      {"31 days", R"({"ts":")" + ts_days_ago(31.001) + R"(","action":"sign"})", true},
      {"31 days with offset and blanks",
       "  {\"ts\":\"" + ts_days_ago(32).substr(0, 19) + "+00:00\"}\t", true},
      {"in the future", R"({"ts":")" + ts_days_ago(-40) + R"("})", false},
      {"not JSON", "ts=" + ts_days_ago(40), false},
      {"ts not a text", R"({"ts":12345})", false},
      {"ts not a date", R"({"ts":"long ago"})", false},
      {"array", R"([")" + ts_days_ago(40) + R"("])", false},
      {"empty first line", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The second line is 40 days old in each case. A log that stays in place therefore proves that
    // only the first line's date counts and that an unreadable first line isn't skipped in favour
    // of the next.
    write_file(dir / "audit.log", c.first_line + "\n" + R"({"ts":")" + ts_days_ago(40) + "\"}\n");
    auto log = open_ok(dir.path());
    EXPECT_EQ(fs::exists(dir / "audit.log.1"), c.rotates);
  }
}

TEST(AuditLogFile, RotationShiftsGenerationsAndDropsStrays) {
  TempDir dir;
  // Each file contains its own name, so after the shift the content tells where it came from.
  for (const char* n : {"audit.log", "audit.log.1", "audit.log.2", "audit.log.3", "audit.log.4", "audit.log.5"})
    write_file(dir / n, std::string(n) + "\n");
  auto log = open_ok(dir.path());
  // A direct call rotates whatever the size or age. The text of audit.log.2 ends up in
  // audit.log.3, and the old third generation is dropped with the strays 4 and 5.
  ASSERT_TRUE(log.rotate());
  EXPECT_EQ(read_file(dir / "audit.log"), "");
  EXPECT_EQ(read_file(dir / "audit.log.1"), "audit.log\n");
  EXPECT_EQ(read_file(dir / "audit.log.2"), "audit.log.1\n");
  EXPECT_EQ(read_file(dir / "audit.log.3"), "audit.log.2\n");
  EXPECT_FALSE(fs::exists(dir / "audit.log.4"));
  EXPECT_FALSE(fs::exists(dir / "audit.log.5"));
  // The handle now writes into the fresh file.
  ASSERT_TRUE(log.write(AuditRecord::make(AuditAction::Sign, true)));
  EXPECT_EQ(lines_of(dir / "audit.log").size(), 1u);
  EXPECT_EQ(read_file(dir / "audit.log.1"), "audit.log\n");
}

TEST(AuditLogFile, WriteThatCrossesTheLimitRotates) {
  TempDir dir;
  auto log = open_ok(dir.path());
  // Resized after the open, so the write has to go by the size the file has now. Ten bytes are
  // left and a record takes over 60, so this one must cross the limit.
  fs::resize_file(log.path(), AuditLog::kMaxBytes - 10);
  ASSERT_TRUE(log.write(AuditRecord::make(AuditAction::Sign, true)));
  // The record is appended first and the file rotated afterwards. The crossing record therefore
  // ends the old generation, which is slightly over the limit, and the live log starts empty.
  EXPECT_EQ(fs::file_size(dir / "audit.log"), 0u);
  const auto old_size = fs::file_size(dir / "audit.log.1");
  EXPECT_GT(old_size, AuditLog::kMaxBytes);
  EXPECT_LT(old_size, AuditLog::kMaxBytes + 200);
  ASSERT_TRUE(log.write(AuditRecord::make(AuditAction::Sign, true)));
  EXPECT_EQ(lines_of(dir / "audit.log").size(), 1u);
  EXPECT_FALSE(fs::exists(dir / "audit.log.2"));
}

TEST(AuditLogFile, FailedRotationIsReportedAndRetried) {
  TempDir dir;
  write_file(dir / "audit.log.2", "two\n");
  fs::create_directories(dir / "audit.log.3" / "blocker");  // cannot be deleted as a file
  write_file(dir / "audit.log", "");
  fs::resize_file(dir / "audit.log", AuditLog::kMaxBytes + 1);
  auto at_open = AuditLog::open(dir.path());
  ASSERT_FALSE(at_open);
  EXPECT_EQ(at_open.error().kind, AuditErrorKind::Rotation);
  EXPECT_EQ(display(at_open.error()).rfind("rotation failed: ", 0), 0u);
  // The rotation gave up before it moved anything over this generation, so no old records are
  // lost.
  EXPECT_EQ(read_file(dir / "audit.log.2"), "two\n");

  // Below the limit the log opens; a write that crosses it reports the
  // failed rotation although its record is in the file, and the next write
  // tries again.
  fs::resize_file(dir / "audit.log", AuditLog::kMaxBytes - 1);
  auto log = open_ok(dir.path());
  auto w = log.write(AuditRecord::make(AuditAction::Sign, true));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind, AuditErrorKind::Rotation);
  // The obstacle is a folder with content, which a plain remove would refuse.
  fs::remove_all(dir / "audit.log.3");
  // The file is already over the limit, so this record is appended behind the first and the
  // rotation runs again.
  ASSERT_TRUE(log.write(AuditRecord::make(AuditAction::Sign, true)));
  EXPECT_EQ(fs::file_size(dir / "audit.log"), 0u);
  EXPECT_EQ(read_file(dir / "audit.log.3"), "two\n");
  const std::string rotated = read_file(dir / "audit.log.1");
  // The zero bytes used as filling contain no newline, so the two newlines are the two records,
  // including the one whose write reported an error.
  EXPECT_EQ(std::count(rotated.begin(), rotated.end(), '\n'), 2);
}

// Records of several threads and several processes never interleave.
TEST(AuditLogFile, ConcurrentWritersKeepLinesWhole) {
  TempDir dir;
  // 4 * 4 * 300 gives 4800 lines, roughly 2 MB. All of them are expected in audit.log, so the
  // total must stay below kMaxBytes or a rotation would move some away.
  constexpr int kProcesses = 4, kThreads = 4, kPerWriter = 300;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Opened after the fork, so each process has a handle of its own, while its four threads
      // share that one. This covers both kinds of contention.
      auto r = AuditLog::open(dir.path());
      if (!r) ::_exit(1);
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
          for (int i = 0; i < kPerWriter; ++i) {
            auto rec = AuditRecord::make(AuditAction::ChildModuleRejected, false);
            // The lengths run from 200 to 356 filler characters, so lines that overlap or are cut
            // don't happen to fit each other.
            rec.error = "child_module_rejected:" + std::string(200 + t * 50 + i % 7, 'x');
            (void)r->write(std::move(rec));
          }
        });
      // _exit ends running threads at once, so they must be joined first or their records would be
      // missing. It also skips destructors, which keeps the child from running the one of the
      // parent's TempDir.
      for (auto& th : threads) th.join();
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const auto lines = lines_of(dir / "audit.log");
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kProcesses * kThreads * kPerWriter));
  for (const auto& l : lines) {
    // With exceptions off, a broken line gives a discarded value that is not an object, so the
    // assertion can print the line.
    auto j = nlohmann::json::parse(l, nullptr, false);
    ASSERT_TRUE(j.is_object()) << l;
    EXPECT_EQ(j["action"], "child_module_rejected");
  }
}

// Processes that open the same oversized log at once rotate it once; no
// record is lost and no generation is shifted twice.
TEST(AuditLogFile, SimultaneousOpensRotateOnce) {
  TempDir dir;
  write_file(dir / "audit.log", "");
  fs::resize_file(dir / "audit.log", AuditLog::kMaxBytes + 1);
  constexpr int kProcesses = 8;
  // A starting gate: each child blocks in read until no write end is open any more. Each child
  // therefore closes its own copy first, and the parent closes the last one after all the forks,
  // which releases them together.
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(gate[1]);
      char c;
      (void)::read(gate[0], &c, 1);  // returns when the parent closes the gate
      auto r = AuditLog::open(dir.path());
      if (!r || !r->write(AuditRecord::make(AuditAction::ChildModuleRejected, false))) ::_exit(1);
      ::_exit(0);
    }
    children.push_back(pid);
  }
  ::close(gate[0]);
  ::close(gate[1]);
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // A second rotation would have pushed the first one's result into this generation.
  EXPECT_FALSE(fs::exists(dir / "audit.log.2"));
  const std::string rotated = read_file(dir / "audit.log.1");
  // Guards the substr below, which throws when its start lies past the end.
  ASSERT_GT(rotated.size(), AuditLog::kMaxBytes);
  // Skips the filling and counts the records of both files, so the total holds whichever of the
  // two a record landed in.
  const std::string records = rotated.substr(AuditLog::kMaxBytes + 1) + read_file(dir / "audit.log");
  EXPECT_EQ(std::count(records.begin(), records.end(), '\n'), kProcesses);
}

}  // namespace
