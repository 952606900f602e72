/*
 * Gives a test its own closed network: openssl makes a CA and a server certificate, a holder
 * process keeps a namespace open, and a scripted server runs inside it. They are built in that
 * order, since the namespace lays the CA file over the system bundle and the server needs both the
 * key pair and a living holder. Later programs join through nsenter, aimed at the holder's pid.
 * The test and the server talk through files in one folder: the script goes in, the ready mark and
 * the request log come out. Failed steps show in ok().
 */
#include "ravlek/test/netns.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "ravlek/test/temp_dir.hpp"

namespace ravlek::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Both paths are fixed at build time, so the test binary needs the source tree in its place when
// it runs.
const std::string kNetnsRun = std::string(RAVLEK_SOURCE_DIR) + "/tests/support/ravlek-netns-run";
const std::string kServer = std::string(RAVLEK_SOURCE_DIR) + "/tests/support/ravlek-test-server.py";

std::string lower(std::string s) {
  // std::tolower is undefined for negative values, which a plain char may hold for bytes above
  // 127, hence the cast.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Waits until `path` exists or `pid` has ended (then reaped); true for the file.
bool wait_for_file(const fs::path& path, pid_t pid, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (fs::exists(path)) return true;
    if (waitpid(pid, nullptr, WNOHANG) == pid) return false;
    std::this_thread::sleep_for(20ms);
  }
  // One last look, for a file that appeared during the final sleep.
  return fs::exists(path);
}

}  // namespace

// The first name also becomes the subject CN of the server certificate, so the order matters.
std::vector<std::string> service_host_names() {
  return {"ravlek.example", "api.ravlek.example", "status.ravlek.example", "app.ravlek.example",
          "imza.ravlek.example"};
}

// Needs at least one name, since the request's subject takes dns_names.front().
TestCa::TestCa(const fs::path& dir, const std::vector<std::string>& dns_names) : dir_(dir) {
  fs::create_directories(dir_);
  std::string sans;
  // Two names a.example and b.example give "DNS:a.example,DNS:b.example".
  for (const auto& n : dns_names) sans += (sans.empty() ? "DNS:" : ",DNS:") + n;
  write_file(dir_ / "server.ext",
             "subjectAltName=" + sans + "\nbasicConstraints=critical,CA:FALSE\nextendedKeyUsage=serverAuth\n"
             "keyUsage=critical,digitalSignature\n");
  const std::string d = dir_.string();
  // The order is fixed: the third step signs the second one's server.csr with the first one's
  // ca.key. -nodes leaves the keys unencrypted, so that no step asks for a passphrase.
  const std::vector<std::vector<std::string>> steps = {
      {"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
       "-keyout", d + "/ca.key", "-out", d + "/ca.pem", "-days", "30", "-subj", "/CN=Ravlek Test CA", "-addext",
       "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
      {"/usr/bin/openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
       "-keyout", d + "/server.key", "-out", d + "/server.csr", "-subj", "/CN=" + dns_names.front()},
      {"/usr/bin/openssl", "x509", "-req", "-in", d + "/server.csr", "-CA", d + "/ca.pem", "-CAkey", d + "/ca.key",
       "-set_serial", "4242", "-days", "30", "-extfile", d + "/server.ext", "-out", d + "/server.pem"},
  };
  // The first failing step ends the constructor with ok_ still false, since later steps read the
  // files of earlier ones.
  for (const auto& step : steps) {
    auto done = run_to_end(step);
    if (!done || done->exit_code != 0) {
      error_ = "openssl " + step[1] + " failed: " + (done ? done->out : std::string("did not start"));
      return;
    }
  }
  ok_ = fs::exists(server_pem()) && fs::exists(server_key());
  if (!ok_) error_ = "openssl wrote no server pair";
}

NetnsOptions service_netns(const fs::path& dir, const TestCa& ca) {
  NetnsOptions o;
  o.dir = dir;
  std::string names;
  // One line's worth of names, parted by blanks; both addresses get it, so each name resolves to
  // IPv4 and IPv6.
  for (const auto& n : service_host_names()) names += (names.empty() ? "" : " ") + n;
  o.hosts = {{SERVICE_V4, names}, {SERVICE_V6, names}};
  // ScriptedServer listens on exactly these two, so the loopback must own them before it starts.
  o.addresses = {SERVICE_V4, SERVICE_V6};
  o.blackholes = {BLACKHOLE_V4};
  // Only the path is kept: the CA's folder must still be there when the namespace is set up.
  o.ca_bundle = ca.ca_pem();
  return o;
}

std::vector<std::string> netns_command(const NetnsOptions& o, const std::vector<std::string>& program) {
  fs::create_directories(o.dir);
  std::string hosts = "127.0.0.1\tlocalhost\n::1\tlocalhost\n";
  for (const auto& [address, names] : o.hosts) hosts += address + "\t" + names + "\n";
  write_file(o.dir / "hosts", hosts);
  std::vector<std::string> cmd = {kNetnsRun, "--hosts", (o.dir / "hosts").string()};
  if (o.resolv) {
    write_file(o.dir / "resolv.conf", *o.resolv);
    cmd.insert(cmd.end(), {"--resolv", (o.dir / "resolv.conf").string()});
  }
  if (o.ca_bundle) cmd.insert(cmd.end(), {"--ca-bundle", o.ca_bundle->string()});
  for (const auto& a : o.addresses) cmd.insert(cmd.end(), {"--addr", a});
  for (const auto& a : o.blackholes) cmd.insert(cmd.end(), {"--blackhole", a});
  for (const auto& [from, to] : o.binds) cmd.insert(cmd.end(), {"--bind", from.string() + ":" + to.string()});
  for (const auto& d : o.tmpfs) cmd.insert(cmd.end(), {"--tmpfs", d.string()});
  for (const auto& s : o.setup) cmd.insert(cmd.end(), {"--setup", s});
  // Ends the harness's own options, so that a dash in the program's arguments is not taken for one
  // of them.
  cmd.push_back("--");
  cmd.insert(cmd.end(), program.begin(), program.end());
  return cmd;
}

Netns::Netns(NetnsOptions o) : options_(std::move(o)) {
  const fs::path ready = options_.dir / "holder.ready";
  const fs::path out = options_.dir / "holder.out";
  fs::create_directories(options_.dir);
  // A mark left by an earlier holder in the same folder would end the wait below at once. The new
  // one is written by the shell inside the namespace, so its presence means that the set-up is
  // over.
  fs::remove(ready);
  // The holder keeps the namespace alive; every program of the test joins
  // it. It ends by itself, like the test server, should the test die first.
  const pid_t pid = spawn_group(
      netns_command(options_, {"/bin/sh", "-c", ": > '" + ready.string() + "'; exec sleep 900"}), std::nullopt, out);
  if (pid <= 0) {
    error_ = "ravlek-netns-run did not start";
    return;
  }
  if (!wait_for_file(ready, pid, 10s)) {
    error_ = "the harness refused or failed: " + read_file(out);
    stop_group(pid);
    return;
  }
  // Set only once the namespace is usable, because ok() tests this field. After a failure it stays
  // -1, which stop_group ignores.
  holder_ = pid;
}

// Ends the holder's group only. Programs started by spawn() lead groups of their own and must be
// stopped by whoever started them.
Netns::~Netns() { stop_group(holder_); }

std::vector<std::string> Netns::inside(const std::vector<std::string>& args) const {
  // Joins the network namespace (-n) for the addresses and the mount namespace (-m) for the
  // replaced hosts file and CA bundle.
  std::vector<std::string> cmd = {"/usr/bin/nsenter", "-t", std::to_string(holder_), "-n", "-m", "--"};
  cmd.insert(cmd.end(), args.begin(), args.end());
  return cmd;
}

// The caller owns the returned pid and ends it with stop_group.
pid_t Netns::spawn(const std::vector<std::string>& args, const std::optional<std::vector<std::string>>& env,
                   const std::optional<fs::path>& output) const {
  if (!ok()) return -1;
  return spawn_group(inside(args), env, output);
}

std::optional<Finished> Netns::run(const std::vector<std::string>& args,
                                   const std::optional<std::vector<std::string>>& env) const {
  if (!ok()) return std::nullopt;
  return run_to_end(inside(args), env);
}

ScriptedServer::ScriptedServer(const Netns& ns, const TestCa& ca, const fs::path& dir, int plain_port) : dir_(dir) {
  fs::create_directories(dir_);
  // An empty script is in place before the server starts, so the path given to --script exists
  // from the beginning.
  set_script(nlohmann::json{{"paths", nlohmann::json::object()}});
  const std::string v4 = SERVICE_V4;
  // The brackets keep the address's own colons apart from the one before the port:
  // [3ffe:ffff::44]:443.
  const std::string v6 = std::string("[") + SERVICE_V6 + "]";
  std::vector<std::string> args = {"/usr/bin/python3", kServer, "--script", (dir_ / "script.json").string(),
                                   "--log", (dir_ / "requests.jsonl").string(), "--cert", ca.server_pem().string(),
                                   "--key", ca.server_key().string(), "--listen", v4 + ":443", "--listen",
                                   v6 + ":443", "--ready", (dir_ / "ready").string()};
  if (plain_port != 0) {
    args.insert(args.end(), {"--plain", v4 + ":" + std::to_string(plain_port), "--plain",
                             v6 + ":" + std::to_string(plain_port)});
  }
  pid_ = ns.spawn(args, std::nullopt, dir_ / "server.out");
  if (pid_ > 0) ready_ = wait_for_file(dir_ / "ready", pid_, 10s);
  if (!ready_ && pid_ > 0) {
    stop_group(pid_);
    // The process is reaped by now; -1 keeps the destructor from signalling a number that may
    // since belong to another process.
    pid_ = -1;
  }
}

ScriptedServer::~ScriptedServer() { stop_group(pid_); }

void ScriptedServer::set_script(const nlohmann::json& script) const {
  // A rename, so that a request never reads half a script.
  write_file(dir_ / "script.json.tmp", script.dump());
  // The temporary file lies in the same folder, hence on the same filesystem, where a rename
  // replaces the old file in one step.
  fs::rename(dir_ / "script.json.tmp", dir_ / "script.json");
}

std::vector<nlohmann::json> ScriptedServer::log() const {
  // Parsing does not throw: a line that is not valid JSON becomes a discarded value and keeps its
  // place in the list.
  std::vector<nlohmann::json> out;
  std::istringstream in(read_file(dir_ / "requests.jsonl"));
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(nlohmann::json::parse(line, nullptr, false));
  return out;
}

std::vector<nlohmann::json> ScriptedServer::requests() const {
  // The is_object() test comes first because value() throws on anything else, such as the
  // discarded values log() may return.
  std::vector<nlohmann::json> out;
  for (auto& l : log())
    if (l.is_object() && l.value("event", "") == "request") out.push_back(std::move(l));
  return out;
}

std::string ScriptedServer::output() const { return read_file(dir_ / "server.out"); }

// Headers are logged as [name, value] pairs, so ["Host", "ravlek.example"] is found by "host". For
// a repeated header the first pair wins.
std::optional<std::string> logged_header(const nlohmann::json& request, const std::string& name) {
  if (!request.contains("headers")) return std::nullopt;
  for (const auto& h : request.at("headers"))
    if (h.size() == 2 && lower(h[0].get<std::string>()) == lower(name)) return h[1].get<std::string>();
  return std::nullopt;
}

}  // namespace ravlek::test
