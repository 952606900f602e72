// Restart in place of the real desktop role under an Xvfb of this test's
// own: ravlek-restart-driver (the helper's desktop role with a trigger that
// calls the application object's restart) is started by its bare name
// through PATH from a folder of its own. It restarts as the same process,
// starts anew ("ravlek-qes-helper starting" again), serves 8765 again, and
// brings neither a descriptor nor a blocked signal of the old image along.
// With its file gone the exec fails and the running program carries on.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop_test_support.hpp"
#include "ravlek/test/processes.hpp"
#include "ravlek/test/temp_dir.hpp"
#include "ws_test_client.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace ravlek;

constexpr const char* kDriver = "ravlek-restart-driver";

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

class RestartInPlace : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start";
    // The driver in a folder of its own; the shell library is found in ../lib.
    fs::create_directories(folder / "bin");
    fs::copy_file(fs::path(RAVLEK_BIN_DIR) / kDriver, folder / "bin" / kDriver);
    fs::create_directory_symlink(RAVLEK_LIB_DIR, folder / "lib");
    log_path = profile.root() / "driver.log";
    go = profile.root() / "go";

    const std::string h = profile.home().string();
    std::vector<std::string> env = {
        "HOME=" + h, "XDG_CONFIG_HOME=" + profile.xdg_config().string(),
        "XDG_STATE_HOME=" + profile.state_dir().string(), "XDG_RUNTIME_DIR=" + h, "XDG_CACHE_HOME=" + h + "/cache",
        "XDG_DATA_HOME=" + h + "/data", "DISPLAY=" + xvfb.display(), "NO_COLOR=1", "NO_AT_BRIDGE=1",
        "PATH=" + (folder / "bin").string() + ":/usr/bin:/bin", "RAVLEK_TEST_RESTART_GO=" + go.string()};
    driver = spawn_by_name(env);
    ASSERT_GT(driver, 0);
    ASSERT_TRUE(wait_log("listening on wss://127.0.0.1:8765", 1)) << log();
  }
  void TearDown() override {
    if (driver > 0) test::stop_group(driver);
  }

  // As a shell does for a bare name: the PATH of `env` is searched.
  pid_t spawn_by_name(const std::vector<std::string>& env) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    ::setpgid(0, 0);
    const int out = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    const int in = ::open("/dev/null", O_RDONLY);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    environ = envp.data();
    char* argv[] = {const_cast<char*>(kDriver), nullptr};
    ::execvp(kDriver, argv);
    ::_exit(127);
  }

  std::string log() const { return test::read_file(log_path); }
  bool wait_log(const std::string& line, std::size_t times) const {
    for (int i = 0; i < 300; ++i) {
      if (count(log(), line) >= times) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  bool alive() const { return ::kill(driver, 0) == 0; }

  bool ping() {
    test::WsClient client;
    test::WsClientOptions o;
    o.timeout = 10s;
    if (!client.connect(8765, o).upgraded) return false;
    if (!client.send_text(R"({"action":"ping","id":"p"})")) return false;
    auto reply = client.read();
    client.close();
    return reply && nlohmann::json::parse(*reply).value("ok", false);
  }

  test::Xvfb xvfb;
  test::Profile profile;
  test::TempDir folder;
  fs::path log_path;
  fs::path go;
  pid_t driver = -1;
};

TEST_F(RestartInPlace, SameProcessStartsAnewAndServesAgain) {
  ASSERT_TRUE(ping()) << log();
  test::write_file(go, "1");
  ASSERT_TRUE(wait_log("listening on wss://127.0.0.1:8765", 2)) << log();
  const std::string text = log();
  EXPECT_EQ(count(text, "ravlek-qes-helper starting"), 2u) << text;
  EXPECT_EQ(count(text, "restart driver pid " + std::to_string(driver) + "\n"), 2u) << text;
  EXPECT_EQ(count(text, "restart failed"), 0u) << text;
  EXPECT_TRUE(alive());
  EXPECT_TRUE(ping()) << text;

  // Nothing of the old image: the descriptor left open without
  // close-on-exec, the signal its main thread had blocked.
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(driver) + "/fd")) {
    std::error_code ec;
    EXPECT_NE(fs::read_symlink(fd.path(), ec).string(), go.string() + ".leaked") << fd.path();
  }
  std::ifstream status("/proc/" + std::to_string(driver) + "/task/" + std::to_string(driver) + "/status");
  std::string line;
  bool seen = false;
  while (std::getline(status, line)) {
    if (line.rfind("SigBlk:", 0) != 0) continue;
    seen = true;
    const unsigned long long blocked = std::stoull(line.substr(7), nullptr, 16);
    EXPECT_EQ(blocked & (1ULL << (SIGUSR2 - 1)), 0u) << line;
  }
  EXPECT_TRUE(seen);
}

TEST_F(RestartInPlace, AFailedExecKeepsTheHelperRunning) {
  fs::remove(folder / "bin" / kDriver);
  test::write_file(go, "1");
  ASSERT_TRUE(wait_log("restart failed: ", 1)) << log();
  const std::string text = log();
  EXPECT_EQ(count(text, "ravlek-qes-helper starting"), 1u) << text;
  EXPECT_TRUE(alive());
  EXPECT_TRUE(ping()) << text;
}

}  // namespace
