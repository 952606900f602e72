// The child roles run the program's own executable: it must not link the GUI
// stack or anything else of the desktop role, and a child role must never
// load it. The maps are read from the real children at their exit, after
// their whole job (module loaded, tokens listed, flags read, readers asked).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ravlek/test/temp_dir.hpp"
#include "ravlek/test/token_fixture.hpp"
#include "ravlek/test/processes.hpp"
#include "ravlek/test/test_home.hpp"

namespace {

namespace fs = std::filesystem;

std::string run(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf{};
  while (std::size_t n = fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  int st = pclose(p);
  if (status) *status = st;
  return out;
}

// Libraries only the desktop role may map: the GUI stack and its GLib base,
// the window libraries and the desktop library of ours, the endpoint's TLS,
// the HTTP client, archives, regular expressions and the log output.
constexpr const char* kDesktopOnly[] = {
    "libgtk",       "libgdk",         "libwebkit",    "libjavascriptcore", "appindicator",
    "libglib-2.0",  "libgobject-2.0", "libgio-2.0",   "libravlek-shell",   "libravlek-desktop",
    "libssl.so",    "libcurl",        "libarchive",   "libpcre2",          "libspdlog",
    "libfmt",       "libboost"};

std::string desktop_libraries_in(const std::string& text) {
  std::string found;
  for (const char* lib : kDesktopOnly)
    if (text.find(lib) != std::string::npos) found += std::string(found.empty() ? "" : ", ") + lib;
  return found;
}

TEST(RolesStayLight, HelperLinksNoGuiLibrary) {
  for (const char* exe : {"ravlek-qes-helper", "sign-worker"}) {
    std::string libs = run(std::string("ldd " RAVLEK_BIN_DIR "/") + exe + " 2>&1");
    ASSERT_NE(libs.find("libc.so"), std::string::npos) << libs;
    EXPECT_EQ(desktop_libraries_in(libs), "") << exe << ":\n" << libs;
  }
}

TEST(RolesStayLight, AChildRoleLoadsNoGuiLibrary) {
  ravlek::test::TempDir home;
  // A refused module path: the child ends at its admission with code 6.
  // LD_DEBUG lists every library the loader opens, dlopen included.
  std::string cmd = "env -i ASAN_OPTIONS=detect_leaks=0 HOME=" + home.path().string() +
                    " RAVLEK_LIST_CERTS_MODULE=/nonexistent/libmodule.so LD_DEBUG=libs " RAVLEK_BIN_DIR
                    "/ravlek-qes-helper 2>&1";
  int status = 0;
  std::string trace = run(cmd, &status);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 6) << trace;
  EXPECT_NE(trace.find("libc.so"), std::string::npos) << trace;
  EXPECT_EQ(desktop_libraries_in(trace), "") << trace;
}

// One run of the helper, stopped by the tracer when it is about to exit, so
// that its maps show everything the child role loaded during its work.
struct TracedRun {
  int exit_code = -1;
  std::string maps;  // /proc/<pid>/maps at the exit stop
  std::string out;   // standard output
};

TracedRun run_traced(const std::vector<std::string>& env_in, const fs::path& out_file) {
  std::vector<std::string> env = env_in;
  env.push_back("PATH=/usr/bin:/bin");
  env.push_back("ASAN_OPTIONS=detect_leaks=0");
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exe = ravlek::test::helper_exe();
  char* argv[] = {exe.data(), nullptr};

  TracedRun r;
  const pid_t pid = fork();
  if (pid < 0) return r;
  if (pid == 0) {
    const int null_in = open("/dev/null", O_RDONLY);
    const int out = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (null_in < 0 || out < 0) _exit(126);
    dup2(null_in, 0);
    dup2(out, 1);
    ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    execve(exe.c_str(), argv, envp.data());
    _exit(127);
  }
  int status = 0;
  // The first stop is the exec; from there on, stop again at the exit.
  if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) return r;
  ptrace(PTRACE_SETOPTIONS, pid, nullptr, reinterpret_cast<void*>(PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL));
  ptrace(PTRACE_CONT, pid, nullptr, nullptr);
  while (waitpid(pid, &status, 0) == pid) {
    if (WIFEXITED(status)) {
      r.exit_code = WEXITSTATUS(status);
      break;
    }
    if (WIFSIGNALED(status)) break;
    if (!WIFSTOPPED(status)) continue;
    int deliver = 0;
    if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
      std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
      std::stringstream text;
      text << maps.rdbuf();
      r.maps = text.str();
    } else {
      deliver = WSTOPSIG(status);  // the child's own signals pass through
    }
    ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(deliver)));
  }
  std::ifstream out(out_file);
  std::stringstream text;
  text << out.rdbuf();
  r.out = text.str();
  return r;
}

TEST(RolesStayLight, ChildrenAtWorkMapNoDesktopLibrary) {
  const ravlek::test::TokenCopy tokens;
  const ravlek::test::TestHome home;
  const std::string module = fs::canonical(ravlek::test::SOFTHSM_MODULE).string();
  home.approve(module);
  const std::string slot = std::to_string(tokens.slot_id(ravlek::test::TOKEN_A_LABEL));
  const std::vector<std::string> base = {home.home_env(), tokens.conf_env()};

  struct Child {
    const char* name;
    std::vector<std::string> env;
    const char* marker;  // in standard output once the child did its job
  };
  const Child children[] = {
      {"list", {"RAVLEK_LIST_CERTS_MODULE=" + module}, "<<RAVLEK_LIST_JSON_END>>"},
      {"flags", {"RAVLEK_TOKEN_FLAGS_MODULE=" + module, "RAVLEK_TOKEN_FLAGS_SLOT=" + slot}, "<<RAVLEK_FLAGS_END>>"},
      // With or without a reader service the report is written.
      {"pcsc", {"RAVLEK_PCSC_STATUS=1"}, "<<RAVLEK_PCSC_END>>"},
  };
  const ravlek::test::TempDir scratch;
  for (const Child& c : children) {
    std::vector<std::string> env = base;
    env.insert(env.end(), c.env.begin(), c.env.end());
    const TracedRun r = run_traced(env, scratch.path() / (std::string(c.name) + ".out"));
    EXPECT_EQ(r.exit_code, 0) << c.name << ": " << r.out;
    EXPECT_NE(r.out.find(c.marker), std::string::npos) << c.name << ": " << r.out;
    ASSERT_NE(r.maps.find("libc.so"), std::string::npos) << c.name << ": no maps read";
    if (std::string(c.name) != "pcsc") {
      EXPECT_NE(r.maps.find("libsofthsm2"), std::string::npos) << c.name << ": the module was not loaded";
    }
    EXPECT_EQ(desktop_libraries_in(r.maps), "") << c.name << ":\n" << r.maps;
  }
}

}  // namespace
