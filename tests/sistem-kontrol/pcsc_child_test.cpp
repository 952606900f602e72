// The PC/SC status child as a real process of this test binary, against the
// real pcscd with the vsmartcard virtual readers, and without any daemon.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ravlek/sk/pcsc.hpp"
#include "ravlek/test/processes.hpp"
#include "ravlek/test/temp_dir.hpp"

extern char** environ;

namespace ravlek::sk {
namespace {

using namespace std::chrono_literals;

using test::ChildResult;

// Runs this test binary as the PC/SC status child.
ChildResult run_pcsc_child(const std::string& value = "1") {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "RAVLEK_", 7) != 0) env.emplace_back(*e);
  env.push_back("RAVLEK_PCSC_STATUS=" + value);
  // Should the variable not select the child, the binary runs as a test
  // runner with no test at all instead of running this suite again.
  return test::run_captured({"/proc/self/exe", "--gtest_filter=NoTestAtAll"}, env, 60s);
}

std::string line_for(const std::string& json) { return "<<RAVLEK_PCSC_BEGIN>>" + json + "<<RAVLEK_PCSC_END>>\n"; }

bool pcscd_running() {
  struct stat st{};
  return ::stat("/run/pcscd/pcscd.comm", &st) == 0;
}

TEST(PcscChild, WithoutTheServiceTheChildReportsNoService) {
  if (pcscd_running()) GTEST_SKIP() << "a pcscd of the system is running";
  const ChildResult r = run_pcsc_child();
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, line_for(R"({"context":"no_service","error":null,"readers":[]})"));
  EXPECT_EQ(r.err, "");
}

// pcscd in the foreground, leading a process group of its own.
class Pcscd {
 public:
  explicit Pcscd(const std::filesystem::path& log) {
    // The vpcd driver binds its two reader ports without SO_REUSEADDR: a
    // connection that the previous daemon closed first leaves its port in
    // TIME_WAIT for a minute, and the new daemon's readers would fail to
    // open ("Address already in use"). Start only once both ports bind.
    for (int i = 0; i < 700 && !(port_free(35963) && port_free(35964)); ++i) std::this_thread::sleep_for(100ms);
    pid_ = test::spawn_group({"/usr/sbin/pcscd", "-f"}, std::nullopt, log);
  }
  ~Pcscd() { test::stop_group(pid_); }
  bool started() const { return pid_ > 0; }

 private:
  static bool port_free(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return true;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  }
  pid_t pid_ = -1;
};

// A virtual card on the vpcd reader's TCP port: 2-byte big-endian length
// framing; the one-byte control messages are 0 power off, 1 power on,
// 2 reset, 4 "send the ATR"; anything longer is an APDU (answered 90 00).
class VirtualCard {
 public:
  explicit VirtualCard(std::uint16_t port) : thread_([this, port] { run(port); }) {}
  ~VirtualCard() {
    stop_ = true;
    const int fd = fd_.load();
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    thread_.join();
  }

 private:
  void run(std::uint16_t port) {
    while (!stop_) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        std::this_thread::sleep_for(50ms);
        continue;
      }
      fd_ = fd;
      if (stop_) ::shutdown(fd, SHUT_RDWR);
      serve(fd);
      fd_ = -1;
      ::close(fd);
      return;
    }
  }
  static bool read_exact(int fd, unsigned char* p, std::size_t n) {
    while (n) {
      ssize_t r = ::read(fd, p, n);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<std::size_t>(r);
    }
    return true;
  }
  static void send(int fd, const std::vector<unsigned char>& payload) {
    std::vector<unsigned char> m{static_cast<unsigned char>(payload.size() >> 8),
                                 static_cast<unsigned char>(payload.size() & 0xff)};
    m.insert(m.end(), payload.begin(), payload.end());
    (void)!::write(fd, m.data(), m.size());
  }
  void serve(int fd) {
    unsigned char len[2];
    while (read_exact(fd, len, 2)) {
      std::vector<unsigned char> msg(static_cast<std::size_t>(len[0] << 8 | len[1]));
      if (!read_exact(fd, msg.data(), msg.size())) return;
      if (msg.size() == 1) {
        if (msg[0] == 4) send(fd, {0x3b, 0x80, 0x80, 0x01, 0x01});
      } else {
        send(fd, {0x90, 0x00});
      }
    }
  }

  std::atomic<bool> stop_{false};
  std::atomic<int> fd_{-1};
  std::thread thread_;
};

// Polls the child until its report line is `want` (the daemon and its
// polling thread need a moment), and returns the last line seen.
std::string wait_for_line(const std::string& want) {
  std::string last;
  for (auto until = std::chrono::steady_clock::now() + 15s; std::chrono::steady_clock::now() < until;) {
    ChildResult r = run_pcsc_child();
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    last = r.out;
    if (last == want) break;
    std::this_thread::sleep_for(200ms);
  }
  return last;
}

TEST(PcscChild, ListsTheVirtualReadersWithTheCardPresentFlag) {
  if (pcscd_running()) GTEST_SKIP() << "a pcscd of the system is running";
  test::TempDir dir;
  Pcscd daemon(dir / "pcscd.log");
  ASSERT_TRUE(daemon.started());

  const std::string empty = line_for(
      R"({"context":"ok","error":null,"readers":[{"name":"Virtual PCD 00 00","card_present":false},)"
      R"({"name":"Virtual PCD 00 01","card_present":false}]})");
  EXPECT_EQ(wait_for_line(empty), empty) << test::read_file(dir / "pcscd.log");

  const std::string inserted = line_for(
      R"({"context":"ok","error":null,"readers":[{"name":"Virtual PCD 00 00","card_present":true},)"
      R"({"name":"Virtual PCD 00 01","card_present":false}]})");
  {
    VirtualCard card(35963);
    EXPECT_EQ(wait_for_line(inserted), inserted);
    // In-process, the same query gives the same report.
    PcscChildReport r = list_pcsc_readers();
    EXPECT_EQ(r.context, PcscContext::Ok);
    ASSERT_EQ(r.readers.size(), 2u);
    EXPECT_TRUE(r.readers[0].card_present);
  }
  EXPECT_EQ(wait_for_line(empty), empty);
}

TEST(PcscChild, OnlyTheValueOneSelectsTheChild) {
  for (const char* v : {"0", "1 ", "yes", ""}) {
    SCOPED_TRACE(v);
    // Not the child: the binary starts as a test runner, which prints no
    // PC/SC markers.
    ChildResult r = run_pcsc_child(v);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out.find("<<RAVLEK_PCSC_BEGIN>>"), std::string::npos);
  }
}

}  // namespace
}  // namespace ravlek::sk
