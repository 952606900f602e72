// The certificate-list child runs ravlek-qes-helper itself, so everything the
// helper links costs every child start. This measures one list child against
// SoftHSM2 (both fixture tokens) next to bare-list-certs, a program linked
// against nothing but libc and libcrypto that does the same PKCS#11 work, and
// reports their ratio; it must stay within 1.3 (the GUI stack, loaded only by
// the desktop role, would make it several times that).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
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
  unsigned char md[32];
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

// Fixture tokens in a folder of their own and a HOME that approves SoftHSM2.
struct Setup {
  fs::path root;
  std::string module;
  std::vector<std::string> env;

  Setup() {
    char tmpl[] = "/tmp/ravlek-child-start-bench-XXXXXX";
    root = mkdtemp(tmpl);
    const std::string cmd = "'" RAVLEK_SOURCE_DIR "/tests/fixtures/make-test-token.sh' '" +
                            (root / "tokens").string() + "' >/dev/null";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("token fixture failed");
    module = fs::canonical("/usr/lib/softhsm/libsofthsm2.so").string();
    fs::create_directories(root / "home" / ".ravlek-qes");
    std::ofstream(root / "home" / ".ravlek-qes" / "config.json")
        << "{\"pkcs11_module_path\":\"" << module << "\",\"pkcs11_module_sha256\":\"" << sha256_file(module) << "\"}";
    env = {"HOME=" + (root / "home").string(), "SOFTHSM2_CONF=" + (root / "tokens" / "softhsm2.conf").string(),
           "PATH=/usr/bin:/bin"};
  }
  ~Setup() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

// Start to exit of one program, its output read to the end; negative when it failed.
double run_seconds(std::vector<std::string> argv_s, std::vector<std::string> env_s) {
  std::vector<char*> argv, envp;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  close(p[1]);
  if (rc != 0) {
    close(p[0]);
    return -1;
  }
  std::string out;
  char buf[65536];
  ssize_t n;
  while ((n = read(p[0], buf, sizeof buf)) > 0) out.append(buf, std::size_t(n));
  close(p[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && out.find("<<RAVLEK_LIST_JSON_END>>") != out.npos;
  return ok ? s : -1;
}

void BM_ListChildAgainstBareProgram(benchmark::State& state) {
  static Setup setup;
  std::vector<std::string> child_env = setup.env;
  child_env.push_back("RAVLEK_LIST_CERTS_MODULE=" + setup.module);
  std::vector<double> helper, bare;
  for (auto _ : state) {
    // Interleaved, so that both see the same machine load.
    const double h = run_seconds({RAVLEK_BIN_DIR "/ravlek-qes-helper"}, child_env);
    const double b = run_seconds({RAVLEK_BIN_DIR "/bare-list-certs", setup.module}, setup.env);
    if (h < 0 || b < 0) {
      state.SkipWithError(h < 0 ? "list child failed" : "bare program failed");
      return;
    }
    helper.push_back(h);
    bare.push_back(b);
  }
  // Medians: a busy machine (parallel builds) adds long outliers to both.
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  const double h = median(helper), b = median(bare);
  state.counters["helper_ms"] = 1000 * h;
  state.counters["bare_ms"] = 1000 * b;
  state.counters["ratio"] = h / b;
  if (h / b > 1.3)
    state.SkipWithError((std::to_string(1000 * h) + " ms: the list child is " + std::to_string(h / b) +
                         "x the bare program (" + std::to_string(1000 * b) + " ms)")
                            .c_str());
}
BENCHMARK(BM_ListChildAgainstBareProgram)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace
