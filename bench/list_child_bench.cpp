// One certificate-list child of ravlek-qes-helper, end to end: spawn with the
// child-mode variable, admission against config.json, SoftHSM2 loaded and
// initialised, both fixture tokens listed, output read, child reaped.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string sha256_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string bytes = ss.str();
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

// The fixture tokens in a folder of their own, and a HOME that approves
// SoftHSM2's canonical path.
struct Setup {
  fs::path root;
  std::string module;
  std::vector<std::string> env;

  Setup() {
    char tmpl[] = "/tmp/ravlek-list-bench-XXXXXX";
    root = mkdtemp(tmpl);
    const std::string script = std::string(RAVLEK_SOURCE_DIR) + "/tests/fixtures/make-test-token.sh";
    const std::string cmd = "'" + script + "' '" + (root / "tokens-set").string() + "' >/dev/null";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("token fixture failed");
    module = fs::canonical("/usr/lib/softhsm/libsofthsm2.so").string();
    fs::create_directories(root / "home" / ".ravlek-qes");
    std::ofstream(root / "home" / ".ravlek-qes" / "config.json")
        << "{\"pkcs11_module_path\":\"" << module << "\",\"pkcs11_module_sha256\":\"" << sha256_file(module) << "\"}";
    env = {"HOME=" + (root / "home").string(), "SOFTHSM2_CONF=" + (root / "tokens-set" / "softhsm2.conf").string(),
           "RAVLEK_LIST_CERTS_MODULE=" + module, "PATH=/usr/bin:/bin"};
  }
  ~Setup() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

// Spawns the child and reads its standard output to the end; returns the
// number of bytes read, or -1 when the child failed.
long run_list_child(const Setup& s) {
  const std::string exe = std::string(RAVLEK_BIN_DIR) + "/ravlek-qes-helper";
  std::vector<std::string> env = s.env;
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exe_copy = exe;
  char* argv[] = {exe_copy.data(), nullptr};
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  close(p[1]);
  if (rc != 0) {
    close(p[0]);
    return -1;
  }
  long total = 0;
  char buf[65536];
  ssize_t n;
  while ((n = read(p[0], buf, sizeof buf)) > 0) total += n;
  close(p[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return (WIFEXITED(status) && WEXITSTATUS(status) == 0) ? total : -1;
}

void BM_ListChildSoftHsmTwoTokens(benchmark::State& state) {
  static Setup setup;
  for (auto _ : state) {
    const long bytes = run_list_child(setup);
    if (bytes <= 0) {
      state.SkipWithError("list child failed");
      break;
    }
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_ListChildSoftHsmTwoTokens)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
