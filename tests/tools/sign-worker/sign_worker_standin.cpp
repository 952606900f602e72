// A stand-in for sign-worker in the client's protocol tests. It takes the
// same six arguments; the second one (the module path of the real program)
// names its behaviour. When RAVLEK_STANDIN_RECORD names a file it appends,
// as they happen: "started", "early <n>" (bytes already waiting on standard
// input before the handshake line was written, which must be 0), and
// "stdin <hex>" (everything it read from standard input, at end of file).
//
//   ok            handshake, read the PIN, a progress line, then a base64 line, exit 0
//   crlf          as ok, the handshake line ending in "\r\n"
//   wrong-proto   "<<RAVLEK_SIGN_PROTO_1>>", then wait for standard input
//   silent        nothing for 15 s
//   long-line     120 blanks then the handshake line (the first 128 bytes are not it)
//   exit-<n>      handshake, read the PIN, "CKR_PIN_INCORRECT" on stderr, exit n
//   crash         handshake, read the PIN, die of SIGSEGV
//   no-read       handshake, exit 3 without reading standard input
//   no-base64     handshake, read the PIN, only progress lines, exit 0
//   equals        handshake, read the PIN, "====", exit 0
//   bad-cpu       "Bad CPU type in executable" on stderr, no handshake, exit 1
//   sig           handshake, read the PIN, print RAVLEK_STANDIN_SIGNATURE as the signature line
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

std::FILE* g_record = nullptr;

void record(const std::string& line) {
  if (!g_record) return;
  std::fprintf(g_record, "%s\n", line.c_str());
  std::fflush(g_record);
}

std::string hex(const std::string& bytes) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// Waits a little so that a client that writes too early would have done so,
// then counts what already waits on standard input.
void record_early_bytes() {
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  pollfd p{0, POLLIN, 0};
  int waiting = 0;
  if (poll(&p, 1, 0) == 1 && (p.revents & POLLIN)) {
    char buf[4096];
    ssize_t n = read(0, buf, sizeof buf);
    waiting = n > 0 ? static_cast<int>(n) : 0;
  }
  record("early " + std::to_string(waiting));
}

std::string read_stdin() {
  std::string all;
  char buf[4096];
  for (;;) {
    ssize_t n = read(0, buf, sizeof buf);
    if (n <= 0) break;
    all.append(buf, static_cast<std::size_t>(n));
  }
  record("stdin " + hex(all));
  return all;
}

void out(const char* text) {
  std::fputs(text, stdout);
  std::fflush(stdout);
}

void handshake() { out("<<RAVLEK_SIGN_PROTO_2>>\n"); }

}  // namespace

int main(int argc, char** argv) {
  if (const char* r = std::getenv("RAVLEK_STANDIN_RECORD"); r && *r) g_record = std::fopen(r, "a");
  record("started");
  std::string mode = argc > 2 ? argv[2] : "";
  record_early_bytes();

  if (mode == "ok" || mode == "crlf") {
    out(mode == "ok" ? "<<RAVLEK_SIGN_PROTO_2>>\n" : "<<RAVLEK_SIGN_PROTO_2>>\r\n");
    read_stdin();
    out("opening token...\n");
    out("c2lnbmF0dXJl\n");
    return 0;
  }
  if (mode == "wrong-proto") {
    out("<<RAVLEK_SIGN_PROTO_1>>\n");
    read_stdin();
    return 0;
  }
  if (mode == "silent") {
    std::this_thread::sleep_for(std::chrono::seconds(15));
    return 0;
  }
  if (mode == "long-line") {
    out((std::string(120, ' ') + "<<RAVLEK_SIGN_PROTO_2>>\n").c_str());
    read_stdin();
    return 0;
  }
  if (mode.rfind("exit-", 0) == 0) {
    handshake();
    read_stdin();
    std::fputs("C_Login failed: CKR_PIN_INCORRECT\n", stderr);
    return std::atoi(mode.c_str() + 5);
  }
  if (mode == "crash") {
    handshake();
    read_stdin();
    signal(SIGSEGV, SIG_DFL);
    raise(SIGSEGV);
    return 99;
  }
  if (mode == "no-read") {
    handshake();
    return 3;
  }
  if (mode == "no-base64") {
    handshake();
    read_stdin();
    out("opening token...\nlogin ok, signing!\n");
    return 0;
  }
  if (mode == "equals") {
    handshake();
    read_stdin();
    out("====\n");
    return 0;
  }
  if (mode == "bad-cpu") {
    std::fputs("exec: Bad CPU type in executable\n", stderr);
    return 1;
  }
  if (mode == "sig") {
    handshake();
    read_stdin();
    const char* sig = std::getenv("RAVLEK_STANDIN_SIGNATURE");
    out((std::string(sig ? sig : "") + "\n").c_str());
    return 0;
  }
  std::fprintf(stderr, "standin: unknown mode %s\n", mode.c_str());
  return 2;
}
