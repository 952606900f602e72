/*
 * Tests the settings file: where it lies, which JSON is accepted, how it is written back and how a
 * pending module trial is dropped from it. Most tests put raw text into a temporary folder, call
 * the core functions on that path and then check the parsed values or the exact bytes on disk.
 * Reading is strict about known keys and carries unknown ones along in extra, so that a later save
 * writes them back. Saving goes through a temporary file named after the process id and a rename,
 * which is why failure cases check both the old text and leftovers. The discard functions build on
 * reading and saving, and their failures show up as log lines.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "ravlek/bridge/entry/logging.hpp"
#include "ravlek/core/base/app_dirs.hpp"
#include "ravlek/test/env_guard.hpp"
#include "ravlek/test/processes.hpp"
#include "ravlek/test/temp_dir.hpp"

namespace fs = std::filesystem;
using ravlek::core::Config;
using ravlek::core::IoErrorKind;
using ravlek::test::EnvGuard;
using ravlek::test::read_file;
using ravlek::test::TempDir;
using ravlek::test::write_file;

namespace {

// The home folder from the password database, or an empty text if the user has no entry. The
// result is copied into a string at once, because getpwuid returns storage that later calls may
// overwrite.
std::string passwd_home() {
  struct passwd* pw = ::getpwuid(::getuid());
  return pw ? pw->pw_dir : "";
}

// Gives 0 when the file cannot be examined, so comparing two results also works for a file that is
// missing both times.
ino_t inode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(AppDirs, FoldersFollowXdgHomeAndPasswd) {
  struct Case {
    const char* name;
    std::optional<std::string> home, xdg_config;
    std::optional<std::string> config_dir, data_dir;
  };
  const std::string pw = passwd_home();
  ASSERT_FALSE(pw.empty());
  // An absent optional means the variable is unset, which differs from set but empty.
  // XDG_CONFIG_HOME counts only when absolute; otherwise the config folder falls back to .config
  // under the home folder. The data folder does not depend on it, as the first row shows.
  const Case cases[] = {
      {"xdg absolute", "/h", "/x/cfg", "/x/cfg/ravlek-qes", "/h/.ravlek-qes"},
      {"xdg relative is ignored", "/h", "rel/cfg", "/h/.config/ravlek-qes", "/h/.ravlek-qes"},
      {"xdg empty is ignored", "/h", "", "/h/.config/ravlek-qes", "/h/.ravlek-qes"},
      {"xdg unset", "/h", std::nullopt, "/h/.config/ravlek-qes", "/h/.ravlek-qes"},
      {"home unset: password database", std::nullopt, std::nullopt, pw + "/.config/ravlek-qes",
       pw + "/.ravlek-qes"},
      // The data folder takes HOME unchecked; the XDG fallback needs a real home.
      {"home empty", "", std::nullopt, pw + "/.config/ravlek-qes", ".ravlek-qes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EnvGuard env;
    env.set("HOME", c.home);
    env.set("XDG_CONFIG_HOME", c.xdg_config);
    auto cd = ravlek::core::config_dir();
    auto dd = ravlek::core::data_dir();
    ASSERT_TRUE(cd && dd);
    EXPECT_EQ(cd->string(), *c.config_dir);
    EXPECT_EQ(dd->string(), *c.data_dir);
    // The settings file lies in the data folder, not in the config folder, whatever
    // XDG_CONFIG_HOME says.
    EXPECT_EQ(ravlek::core::config_path()->string(), *c.data_dir + "/config.json");
  }
}

// One file content and the expected verdict. A search for an empty text succeeds at position 0, so
// a failing row without message_part checks the error kind alone.
struct ReadCase {
  const char* name;
  std::string content;
  bool ok;
  std::string message_part;  // for failures
};

TEST(AppDirs, ReadAcceptsOnlyWellTypedFiles) {
  // Numbers are judged by how they are written and by range: 2.0 is refused though it is whole,
  // 4294967295 fits 32 bits and 4294967296 does not. A known key may appear once, and a null
  // counts as an appearance; unknown or nested keys may repeat. The NUL rows pass an explicit
  // length, 10 and 28 bytes, because a string built from a plain literal would end at the NUL.
  const ReadCase cases[] = {
      {"empty object", "{}", true, ""},
      {"white space around", " \t\r\n{}\n ", true, ""},
      {"null means unset", R"({"pkcs11_module_path":null})", true, ""},
      {"duplicate unknown key", R"({"x":1,"x":2})", true, ""},
      {"duplicate known key", R"({"pkcs11_module_path":"/a","pkcs11_module_path":"/b"})", false,
       "duplicate field `pkcs11_module_path`"},
      {"duplicate known key via null", R"({"telemetry_consent":null,"telemetry_consent":true})", false,
       "duplicate field `telemetry_consent`"},
      {"negative expiry", R"({"pending_module_expires":-1})", false, "expected u64"},
      {"fractional expiry", R"({"pending_module_expires":1.5})", false, "floating point"},
      {"integral float expiry", R"({"pending_module_expires":2.0})", false, "floating point"},
      {"u32 overflow", R"({"telemetry_notice_version":4294967296})", false, "expected u32"},
      {"u32 max", R"({"telemetry_notice_version":4294967295})", true, ""},
      {"u64 max", R"({"pending_module_expires":18446744073709551615})", true, ""},
      {"string as bool", R"({"telemetry_consent":"yes"})", false, "expected a boolean"},
      {"number as text", R"({"pkcs11_module_path":5})", false, "expected a string"},
      {"array at top", "[]", false, "expected struct Config"},
      {"number at top", "5", false, "expected struct Config"},
      {"trailing text", "{} x", false, ""},
      {"two values", "{}{}", false, ""},
      {"byte-order mark", "\xEF\xBB\xBF{}", false, ""},
      // The JSON library stops at a NUL byte between tokens and would take
      // what stands before it for the whole file.
      {"NUL after the object", std::string("{}\0{\"x\":1}", 10), false, "trailing characters at line 1 column 3"},
      {"NUL at the end", std::string("{\"telemetry_consent\":true}\n\0", 28), false,
       "trailing characters at line 2 column 1"},
      {"empty file", "", false, ""},
      {"comment", "{} // no", false, ""},
      {"ill-formed UTF-8", "{\"pkcs11_module_path\":\"\xff\"}", false, ""},
      {"nested duplicate in extra is fine", R"({"x":{"pkcs11_module_path":1,"pkcs11_module_path":2}})", true,
       ""},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir / "config.json", c.content);
    auto r = ravlek::core::deserialize_config(dir / "config.json");
    // Stops the test on a wrong verdict, so the error is not read below from a result that holds a
    // value.
    ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : display(r.error()));
    if (!c.ok) {
      // Bad syntax, a wrong type and an empty file share this one kind; a missing file has a kind
      // of its own.
      EXPECT_EQ(r.error().kind, IoErrorKind::InvalidData);
      EXPECT_NE(display(r.error()).find(c.message_part), std::string::npos) << display(r.error());
    }
  }
}

TEST(AppDirs, ReadGivesValuesAndKeepsUnknownKeys) {
  TempDir dir;
  write_file(dir / "config.json", R"({
    "zeta": {"b": [1, 2.5, null], "a": "ç"},
    "pkcs11_module_path": "/usr/lib/x.so",
    "pkcs11_module_sha256": "ab",
    "pending_module_expires": 1030,
    "telemetry_consent": false,
    "verify_online_notice_version": 7,
    "alpha": 1, "alpha": 2
  })");
  auto r = ravlek::core::deserialize_config(dir / "config.json");
  ASSERT_TRUE(r) << display(r.error());
  EXPECT_EQ(r->pkcs11_module_path, "/usr/lib/x.so");
  EXPECT_EQ(r->pkcs11_module_sha256, "ab");
  EXPECT_EQ(r->pending_module_expires, 1030u);
  EXPECT_EQ(r->telemetry_consent, false);
  EXPECT_EQ(r->verify_online_notice_version, 7u);
  EXPECT_FALSE(r->pending_module_path);
  // Known keys are not copied into extra. The repeated "alpha" makes one entry and its last value,
  // 2, wins.
  ASSERT_EQ(r->extra.size(), 2u);
  EXPECT_EQ(r->extra.at("alpha"), 2);
  EXPECT_EQ(r->extra.at("zeta")["a"], "ç");
}

TEST(AppDirs, ReadOfMissingFileIsNotFound) {
  TempDir dir;
  auto r = ravlek::core::deserialize_config(dir / "config.json");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoErrorKind::NotFound);
  // A folder where the file should be is a failure of another kind.
  fs::create_directory(dir / "d");
  auto d = ravlek::core::deserialize_config(dir / "d");
  ASSERT_FALSE(d);
  // The kinds must stay apart, or a settings path that exists but cannot be read would look like a
  // first start without settings.
  EXPECT_NE(d.error().kind, IoErrorKind::NotFound);
}

TEST(AppDirs, SaveWritesPrettyJsonInFieldOrder) {
  TempDir dir;
  struct Case {
    const char* name;
    Config config;
    std::string text;
  };
  Config only_consent;
  only_consent.telemetry_consent = false;
  // Filled in a different order from the expected text: the output order comes from the known
  // fields first and then the sorted extra keys, not from the assignments. Fields left unset are
  // omitted rather than written as null.
  Config full;
  full.extra["zz"] = nlohmann::json::parse(R"({"y":[1,{}],"x":[]})");
  full.extra["aa"] = "ş";
  full.verify_online_notice_version = 3;
  full.pending_module_expires = 99;
  full.pkcs11_module_path = "C:\\a \"b\"";
  const Case cases[] = {
      {"empty", Config{}, "{}"},
      {"one field", only_consent, "{\n  \"telemetry_consent\": false\n}"},
      {"known keys first, extra sorted, nested laid out",
       full,
       "{\n"
       "  \"pkcs11_module_path\": \"C:\\\\a \\\"b\\\"\",\n"
       "  \"pending_module_expires\": 99,\n"
       "  \"verify_online_notice_version\": 3,\n"
       "  \"aa\": \"ş\",\n"
       "  \"zz\": {\n"
       "    \"x\": [],\n"
       "    \"y\": [\n"
       "      1,\n"
       "      {}\n"
       "    ]\n"
       "  }\n"
       "}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Neither parent folder exists in the first round, so saving has to create them; the later
    // rounds replace the file of the round before.
    const auto path = dir / "sub" / "deeper" / "config.json";
    auto r = ravlek::core::save_config(path, c.config);
    ASSERT_TRUE(r) << display(r.error());
    EXPECT_EQ(read_file(path), c.text);
    auto back = ravlek::core::deserialize_config(path);
    ASSERT_TRUE(back);
    // Reading back gives an equal Config, so escaping and nesting lose nothing on the way.
    EXPECT_EQ(*back, c.config);
  }
  // No temporary file stays behind.
  for (const auto& e : fs::directory_iterator(dir / "sub" / "deeper"))
    EXPECT_EQ(e.path().filename(), "config.json");
}

TEST(AppDirs, UnknownObjectSurvivesARewrite) {
  TempDir dir;
  const auto path = dir / "config.json";
  write_file(path, R"({"pending_module_path":"/p","vendor":{"k":[1,2,{"n":null}]},"pkcs11_module_path":"/m"})");
  // Dropping the trial rewrites the whole file, so "vendor" survives only if it was read into
  // extra and saved from there.
  ravlek::core::discard_pending_trial(path);
  auto r = ravlek::core::deserialize_config(path);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->pending_module_path);
  EXPECT_EQ(r->pkcs11_module_path, "/m");
  EXPECT_EQ(r->extra.at("vendor"), nlohmann::json::parse(R"({"k":[1,2,{"n":null}]})"));
  const std::string text = read_file(path);
  // In the original text "vendor" came before the module path; the rewrite puts known fields
  // first.
  EXPECT_LT(text.find("pkcs11_module_path"), text.find("vendor"));
}

TEST(AppDirs, SaveReplacesAStaleTemporaryOfTheSamePid) {
  TempDir dir;
  const auto path = dir / "config.json";
  // The same name that saving uses: the target, ".tmp." and the process id. Ids are reused, so an
  // earlier process may have left a file here, and saving must replace it instead of failing.
  const auto tmp = dir / ("config.json.tmp." + std::to_string(::getpid()));
  write_file(tmp, "left over");
  Config c;
  c.pkcs11_module_path = "/m";
  ASSERT_TRUE(ravlek::core::save_config(path, c));
  EXPECT_FALSE(fs::exists(tmp));
  EXPECT_NE(read_file(path).find("/m"), std::string::npos);
}

TEST(AppDirs, FailedSaveLeavesTheOldFileAndNoTemporary) {
  Config c;
  c.pkcs11_module_path = "/new";
  struct Case {
    const char* name;
    // Sets up one obstacle in a fresh folder. The three obstacles stop the save at different
    // points: creating the parent folder, the final rename and opening the temporary file.
    std::function<fs::path(const fs::path&)> arrange;  // returns the target path
  };
  const Case cases[] = {
      {"parent is a file",
       [](const fs::path& d) {
         write_file(d / "file", "x");
         return d / "file" / "config.json";
       }},
      {"target is a folder",
       [](const fs::path& d) {
         // A file cannot be renamed over a directory, so this save fails late, when a temporary
         // file has already been written and has to be removed again.
         fs::create_directories(d / "config.json" / "inner");
         return d / "config.json";
       }},
      {"temporary name taken by a folder",
       [](const fs::path& d) {
         write_file(d / "config.json", "{\"pkcs11_module_path\":\"/old\"}");
         // The inner "x" keeps this folder from being empty, so a plain remove cannot clear it out
         // of the way as it would a stale file.
         fs::create_directories(d / ("config.json.tmp." + std::to_string(::getpid())) / "x");
         return d / "config.json";
       }},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    TempDir dir;
    const auto target = cs.arrange(dir.path());
    // Only the last case has an old file to protect; in the others the target is no regular file
    // and the comparison below is skipped.
    const std::string before = fs::is_regular_file(target) ? read_file(target) : "";
    auto r = ravlek::core::save_config(target, c);
    ASSERT_FALSE(r);
    if (fs::is_regular_file(target)) {
      EXPECT_EQ(read_file(target), before);
    }
    const auto tmp = fs::path(target.string() + ".tmp." + std::to_string(::getpid()));
    // In the excepted case the temporary name is the folder the test itself made, so it is
    // expected to be there still.
    if (std::string(cs.name) != "temporary name taken by a folder") {
      EXPECT_FALSE(fs::exists(tmp));
    }
  }
}

TEST(AppDirs, SaveRefusesTextThatIsNotUtf8) {
  TempDir dir;
  const auto path = dir / "config.json";
  write_file(path, "{}");
  Config c;
  // The byte 0xff never occurs in UTF-8, and JSON text has to be UTF-8. Saving refuses it before
  // the old file is replaced, since reading would reject such a file later.
  c.pkcs11_module_path = std::string("/opt/\xff.so");
  auto r = ravlek::core::save_config(path, c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoErrorKind::InvalidData);
  EXPECT_EQ(read_file(path), "{}");
}

TEST(AppDirs, StaleTrialIsClearedOutsideItsWindow) {
  struct Case {
    const char* name;
    std::string pending;  // members added to the file
    bool kept;
  };
  // With now fixed at 1000 a trial is kept while its expiry lies from now to now + 30, both ends
  // included: 1000 and 1030 stay, 999 and 1031 go. A path without an expiry is dropped, and so is
  // a lone expiry in the past.
  const Case cases[] = {
      {"expiry now", R"("pending_module_path":"/p","pending_module_expires":1000)", true},
      {"expiry now + 30", R"("pending_module_path":"/p","pending_module_expires":1030)", true},
      {"expiry in the past", R"("pending_module_path":"/p","pending_module_expires":999)", false},
      {"expiry too far ahead", R"("pending_module_path":"/p","pending_module_expires":1031)", false},
      {"no expiry", R"("pending_module_path":"/p")", false},
      {"only an expiry", R"("pending_module_expires":5)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir / "config.json";
    const std::string text = "{\"pkcs11_module_path\":\"/m\"," + c.pending + "}";
    write_file(path, text);
    ravlek::core::discard_stale_pending_trial(path, 1000);
    auto r = ravlek::core::deserialize_config(path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->pkcs11_module_path, "/m");
    if (c.kept) {
      // The input is compact JSON while saving writes indented lines, so equal text also shows
      // that a valid trial causes no rewrite.
      EXPECT_EQ(read_file(path), text);
    } else {
      EXPECT_FALSE(r->has_pending_trial());
    }
  }
}

TEST(AppDirs, DiscardWritesNothingWhenThereIsNothingToDo) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file
  };
  // A file that does not parse must stay as it is: writing a default Config over it would destroy
  // settings the user could still repair by hand. A missing file must not be created either.
  const Case cases[] = {
      {"no pending fields", R"({"pkcs11_module_path":"/m","x":1})"},
      {"broken file", R"({"pkcs11_module_path":)"},
      {"mistyped file", R"({"pending_module_expires":"soon"})"},
      {"missing file", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir / "config.json";
    if (c.content) write_file(path, *c.content);
    // Taken before both discard calls, so that one check afterwards covers the two of them.
    const ino_t before = inode_of(path);
    ravlek::core::discard_pending_trial(path);
    ravlek::core::discard_stale_pending_trial(path, 1000);
    EXPECT_EQ(inode_of(path), before);  // a rewrite would rename a new file in
    if (c.content) {
      EXPECT_EQ(read_file(path), *c.content);
    } else {
      EXPECT_FALSE(fs::exists(path));
    }
  }
}

TEST(AppDirs, DiscardPendingTrialClearsEvenAValidTrial) {
  TempDir dir;
  const auto path = dir / "config.json";
  // The real time is used here, and the expiry of now + 10 falls inside the 30-second window. The
  // stale check therefore keeps the trial, and the unconditional discard after it is what removes
  // it.
  const auto now = ravlek::core::unix_now_secs();
  write_file(path, "{\"pending_module_path\":\"/p\",\"pending_module_sha256\":\"a\","
                   "\"pending_module_token_sha256\":\"b\",\"pending_module_expires\":" +
                       std::to_string(now + 10) + ",\"telemetry_consent\":true}");
  ravlek::core::discard_stale_pending_trial(path, now);
  ASSERT_TRUE(ravlek::core::deserialize_config(path)->has_pending_trial());
  ravlek::core::discard_pending_trial(path);
  // The exact text shows that the four pending fields went together and the unrelated consent
  // stayed.
  EXPECT_EQ(read_file(path), "{\n  \"telemetry_consent\": true\n}");
}

TEST(AppDirs, TrialCleanUpFailuresAreLoggedAsWarnings) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> arrange;
    std::string line_start;
  };
  // The first row fails while reading and never gets as far as saving. The second parses and has a
  // trial to drop, so it fails only when the temporary file cannot be written.
  const Case cases[] = {
      {"unreadable file", [](const fs::path& d) { write_file(d / "config.json", "{\"pending_module_path\":"); },
       " WARN ravlek_qes_core::app_dirs: ayar dosyası okunamadı; bekleyen modül denemesi yok sayılıyor: "},
      {"save fails",
       [](const fs::path& d) {
         write_file(d / "config.json", "{\"pending_module_path\":\"/p\"}");
       },
       " WARN ravlek_qes_core::app_dirs: bekleyen modül denemesi silinemedi (etkisiz, anahtarsız): "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    c.arrange(dir.path());
    const auto path = dir / "config.json";
    const std::string before = read_file(path);
    // Runs in a child process so that logging set up there does not affect the other tests and its
    // output can be read from a file. NO_COLOR keeps colour codes out of the searched text, and
    // the level variable is cleared so that an inherited setting cannot hide warnings.
    auto r = ravlek::test::run_in_child(
        [&] {
          // The temporary name of the child's own pid is taken by a folder.
          fs::create_directories(dir / ("config.json.tmp." + std::to_string(::getpid())) / "x");
          // Has to come before the discard call, whose warning would otherwise not go through the
          // logger under test.
          ravlek::bridge::init_logging();
          ravlek::core::discard_pending_trial(path);
        },
        dir / "out", dir / "err", {{"NO_COLOR", "1"}, {"SPDLOG_LEVEL", std::nullopt}});
    // A failed clean-up is not fatal: the child still ends normally.
    EXPECT_EQ(r.exit_code, 0);
    const std::string out = read_file(dir / "out");
    EXPECT_NE(out.find(c.line_start), std::string::npos) << out;
    // One line break means one log line, so the failure is reported once and the message does not
    // spill over several lines.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    EXPECT_EQ(read_file(path), before);
  }
}

TEST(AppDirs, UnixNowIsWholeSecondsOfTheSystemClock) {
  // Read first, so it is a lower bound. The two seconds allowed below leave room for the clock to
  // tick over between the calls, while a value in milliseconds would be far outside.
  const auto before = static_cast<std::uint64_t>(::time(nullptr));
  const auto now = ravlek::core::unix_now_secs();
  EXPECT_GE(now, before);
  EXPECT_LE(now, before + 2);
}

}  // namespace
