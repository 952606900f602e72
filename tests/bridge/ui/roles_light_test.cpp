// The child roles run the program's own executable: it must not link the GUI
// stack, and a child role must never load it.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>

#include "ravlek/test/temp_dir.hpp"

namespace {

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

bool mentions_gui(const std::string& text) {
  for (const char* lib : {"libgtk", "libgdk", "libwebkit", "libjavascriptcore", "appindicator", "ravlek-shell-gtk"})
    if (text.find(lib) != std::string::npos) return true;
  return false;
}

TEST(RolesStayLight, HelperLinksNoGuiLibrary) {
  std::string libs = run("ldd " RAVLEK_BIN_DIR "/ravlek-qes-helper 2>&1");
  ASSERT_NE(libs.find("libc.so"), std::string::npos) << libs;
  EXPECT_FALSE(mentions_gui(libs)) << libs;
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
  EXPECT_FALSE(mentions_gui(trace)) << trace;
}

}  // namespace
