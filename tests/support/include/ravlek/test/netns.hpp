#pragma once
// Network tests without any traffic leaving the machine: a namespace of the
// test's own (tests/support/ravlek-netns-run) with the service's host names
// in its hosts file, public-looking addresses on its loopback and a test CA
// in its system CA bundle, and the scripted HTTPS test server
// (tests/support/ravlek-test-server.py) answering there.
//
//   test::TestCa ca(dir / "ca");                 // openssl: CA + server pair
//   test::Netns ns(test::service_netns(dir / "ns", ca));
//   test::ScriptedServer server(ns, ca, dir / "srv");
//   server.set_script({{"paths", {{"/indir/helper-cert", {{"status", 503}}}}}});
//   auto done = ns.run({RAVLEK_BIN_DIR "/some-client"});
//   server.requests()  // what arrived, one JSON object per request
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ravlek/test/processes.hpp"

namespace ravlek::test {

// The addresses the service's names stand for inside the namespace: public
// ones (the system check refuses private addresses), on the loopback there.
inline constexpr const char* SERVICE_V4 = "11.22.33.44";
inline constexpr const char* SERVICE_V6 = "3ffe:ffff::44";
// Routed into the namespace's loopback but owned by nobody: a connection to
// it is never answered and runs into its time-out.
inline constexpr const char* BLACKHOLE_V4 = "203.0.113.9";

// The service's host names the test server's certificate names.
std::vector<std::string> service_host_names();

// A test CA and one server certificate it issued (EC P-256, made with the
// openssl command), in `dir`: ca.pem, ca.key, server.pem, server.key.
class TestCa {
 public:
  explicit TestCa(const std::filesystem::path& dir, const std::vector<std::string>& dns_names = service_host_names());
  bool ok() const { return ok_; }
  std::filesystem::path ca_pem() const { return dir_ / "ca.pem"; }
  std::filesystem::path server_pem() const { return dir_ / "server.pem"; }
  std::filesystem::path server_key() const { return dir_ / "server.key"; }
  // What went wrong when !ok().
  const std::string& error() const { return error_; }

 private:
  std::filesystem::path dir_;
  bool ok_ = false;
  std::string error_;
};

struct NetnsOptions {
  std::filesystem::path dir;                                // for the hosts, resolv.conf and log files
  std::vector<std::pair<std::string, std::string>> hosts;  // address, names: lines of /etc/hosts besides localhost
  std::vector<std::string> addresses;                      // on the loopback
  std::vector<std::string> blackholes;                     // IPv4
  std::optional<std::filesystem::path> ca_bundle;          // over the system CA bundle
  std::optional<std::string> resolv;                       // resolv.conf text (default: no name server answers)
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> binds;  // source, target: more bind mounts
  std::vector<std::filesystem::path> tmpfs;                // private empty tmpfs over each
  std::vector<std::string> setup;                          // shell commands run inside before the checks
};

// The service's names on SERVICE_V4 and SERVICE_V6, both on the loopback, a
// black hole at BLACKHOLE_V4, and `ca`'s certificate as the only trusted one.
NetnsOptions service_netns(const std::filesystem::path& dir, const TestCa& ca);

// The command line that runs `program` through ravlek-netns-run with `o`
// (writes the hosts file into o.dir).
std::vector<std::string> netns_command(const NetnsOptions& o, const std::vector<std::string>& program);

// One namespace kept for a test's whole length (a holder process sits in it),
// for several programs that must meet there: the server and its clients.
class Netns {
 public:
  explicit Netns(NetnsOptions o);
  ~Netns();
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;

  // False when the harness refused or failed; why is in error().
  bool ok() const { return holder_ > 0; }
  const std::string& error() const { return error_; }
  const NetnsOptions& options() const { return options_; }

  // `args` (argv[0] a full path) prefixed so that it runs in the namespace.
  std::vector<std::string> inside(const std::vector<std::string>& args) const;
  // As spawn_group and run_to_end, in the namespace.
  pid_t spawn(const std::vector<std::string>& args, const std::optional<std::vector<std::string>>& env = {},
              const std::optional<std::filesystem::path>& output = {}) const;
  std::optional<Finished> run(const std::vector<std::string>& args,
                              const std::optional<std::vector<std::string>>& env = {}) const;

 private:
  NetnsOptions options_;
  pid_t holder_ = -1;
  std::string error_;
};

// The scripted HTTPS test server in `ns`, on port 443 of SERVICE_V4 and
// [SERVICE_V6], with `ca`'s server certificate; plain HTTP on `plain_port`
// of both when it is not 0. Ended with the object.
class ScriptedServer {
 public:
  ScriptedServer(const Netns& ns, const TestCa& ca, const std::filesystem::path& dir, int plain_port = 0);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  bool ok() const { return ready_; }
  // Replaces the script; the next request reads the new one.
  void set_script(const nlohmann::json& script) const;
  // Every JSON line of the log, in order (requests and failed handshakes).
  std::vector<nlohmann::json> log() const;
  // The request lines only.
  std::vector<nlohmann::json> requests() const;
  // The server's own output (Python's errors, if any).
  std::string output() const;

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

// The first value of header `name` (any case) in a logged request, if any.
std::optional<std::string> logged_header(const nlohmann::json& request, const std::string& name);

}  // namespace ravlek::test
