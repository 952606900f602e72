// The namespace harness and the scripted HTTPS test server: what a program
// inside sees, the refusal of a namespace with a way out, and the server's
// script rows as curl meets them through the harness's CA bundle.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "ravlek/test/netns.hpp"
#include "ravlek/test/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using ravlek::test::BLACKHOLE_V4;
using ravlek::test::SERVICE_V4;
using ravlek::test::SERVICE_V6;

// Runs real programs such as ip, getent and curl inside a network namespace and checks what they
// see and how they end. Harness holds the folder, the CA and the namespace that its tests share,
// and ScriptRows adds a scripted server in the same namespace. A ScriptRows test sets a script,
// sends requests with curl through ns.run, then compares curl's result with the server's own log.
// The mount and refusal tests need other namespace options, so they build their own command with
// netns_command and run it with run_to_end. Constructors do the setting up, and the SetUp methods
// only check its success.
class Harness : public ::testing::Test {
 protected:
  // The members are already built when this runs. The CA is checked first because the namespace is
  // made from it, and a fatal failure here keeps the test body from running.
  void SetUp() override {
    ASSERT_TRUE(ca.ok()) << ca.error();
    ASSERT_TRUE(ns.ok()) << ns.error();
  }
  // A failed run is recorded without ending the test, and the output is still returned for the
  // caller's own checks. args must not be empty, since args[0] names the program in the message.
  std::string inside(const std::vector<std::string>& args) {
    auto done = ns.run(args);
    EXPECT_TRUE(done && done->exit_code == 0) << args[0] << ": " << (done ? done->out : "did not start");
    return done ? done->out : "";
  }

  // The order of these members matters: ca takes a path under dir, and ns takes both. Destruction
  // runs in reverse, so the folder outlives what was set up in it.
  ravlek::test::TempDir dir;
  ravlek::test::TestCa ca{dir / "ca"};
  ravlek::test::Netns ns{ravlek::test::service_netns(dir / "ns", ca)};
};

TEST_F(Harness, ProgramInsideSeesOnlyItsLoopbackAndHostsFile) {
  const std::string links = inside({"/usr/sbin/ip", "-o", "link", "show"});
  EXPECT_NE(links.find(": lo:"), std::string::npos) << links;
  // "eth" also occurs in "veth" and in the "link/ether" that ip prints for Ethernet devices, so
  // this catches such a link whatever its name.
  EXPECT_EQ(links.find("eth"), std::string::npos) << links;
  const std::string addrs = inside({"/usr/sbin/ip", "-o", "addr", "show"});
  for (const char* a : {"127.0.0.1/8", "::1/128", "11.22.33.44/32", "3ffe:ffff::44/128"})
    EXPECT_NE(addrs.find(a), std::string::npos) << a << "\n" << addrs;
  const std::string routes = inside({"/usr/sbin/ip", "route", "show"});
  EXPECT_NE(routes.find(std::string(BLACKHOLE_V4) + " dev lo"), std::string::npos) << routes;
  EXPECT_EQ(routes.find("default"), std::string::npos) << routes;

  EXPECT_EQ(inside({"/bin/cat", "/etc/hosts"}), ravlek::test::read_file(dir / "ns" / "hosts"));
  // ahosts lists the addresses of both families, so one call covers the IPv4 and the IPv6 entry.
  const std::string resolved = inside({"/usr/bin/getent", "ahosts", "api.ravlek.example"});
  EXPECT_NE(resolved.find(SERVICE_V4), std::string::npos) << resolved;
  EXPECT_NE(resolved.find(SERVICE_V6), std::string::npos) << resolved;
  // A name outside the hosts file fails at once: nothing answers DNS here.
  auto unknown = ns.run({"/usr/bin/getent", "hosts", "www.debian.org"});
  ASSERT_TRUE(unknown);
  EXPECT_NE(unknown->exit_code, 0) << unknown->out;
  // The system bundle is the test CA alone.
  EXPECT_EQ(inside({"/bin/cat", "/etc/ssl/certs/ca-certificates.crt"}), ravlek::test::read_file(ca.ca_pem()));
  // Outside, nothing changed.
  EXPECT_NE(ravlek::test::read_file("/etc/hosts"), ravlek::test::read_file(dir / "ns" / "hosts"));
}

TEST(HarnessMounts, BindsAndTmpfsAreSeenInsideOnly) {
  ravlek::test::TempDir dir;
  ravlek::test::write_file(dir / "opt" / "vendor" / "lib.so", "module");
  fs::create_directories(dir / "run");
  ravlek::test::write_file(dir / "run" / "outside", "x");
  ravlek::test::NetnsOptions o;
  o.dir = dir / "ns";
  o.binds = {{dir / "opt", "/opt"}};
  o.tmpfs = {dir / "run"};
  // lib.so has no line feed at its end, so the echo separates it from the count. The count is 0
  // because the tmpfs hides the file "outside", which the last check finds still in place.
  auto done = ravlek::test::run_to_end(ravlek::test::netns_command(
      o, {"/bin/sh", "-c", "cat /opt/vendor/lib.so; echo; ls -A '" + (dir / "run").string() + "' | wc -l"}));
  ASSERT_TRUE(done);
  EXPECT_EQ(done->exit_code, 0);
  EXPECT_EQ(done->out, "module\n0\n") << "the folder over /opt, and an empty tmpfs over the other";
  EXPECT_FALSE(fs::exists("/opt/vendor/lib.so"));
  EXPECT_TRUE(fs::exists(dir / "run" / "outside"));
}

TEST_F(Harness, TestServerEndsByItself) {
  // A server a crashed test leaves behind does not run on for long.
  ravlek::test::write_file(dir / "script.json", "{}");
  const auto start = std::chrono::steady_clock::now();
  // The server runs in the foreground and nothing stops it, so run returns only once the 0.5 s
  // lifetime has ended it.
  auto done = ns.run({"/usr/bin/python3", std::string(RAVLEK_SOURCE_DIR) + "/tests/support/ravlek-test-server.py",
                      "--script", (dir / "script.json").string(), "--log", (dir / "log").string(), "--plain",
                      std::string(SERVICE_V4) + ":8081", "--lifetime", "0.5"});
  ASSERT_TRUE(done);
  EXPECT_EQ(done->exit_code, 0) << done->out;
  EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);
}

TEST_F(Harness, BlackHoleConnectionRunsIntoItsTimeOut) {
  const auto start = std::chrono::steady_clock::now();
  auto done = ns.run({"/usr/bin/curl", "-sS", "-m", "1", "-o", "/dev/null", std::string("https://") + BLACKHOLE_V4 + "/"});
  ASSERT_TRUE(done);
  // 28 shows that the connection hung; a refused one would end at once with curl's code 7. The
  // lower bound on the time leaves 100 ms of slack below the one second given with -m.
  EXPECT_EQ(done->exit_code, 28) << "curl's time-out code";
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
}

// Each case adds a link through the setup commands and expects exit code 125. The program would
// create the file "ran", so its absence proves that the refusal came before the program started.
// The second case shows that an extra link is enough, even one that is down and has no address.
TEST(HarnessRefusal, RunWithARouteOutIsRefusedAndTheProgramNeverRuns) {
  ravlek::test::TempDir dir;
  struct Case {
    const char* name;
    std::string setup;
  };
  // A second link with an address gives routes through something other than
  // the loopback; its peer stays inside, but the harness cannot know that.
  const std::vector<Case> cases = {
      {"veth with an address",
       "ip link add rvk0 type veth peer name rvk1 && ip link set rvk0 up && ip addr add 198.18.0.1/24 dev rvk0"},
      {"a link without routes", "ip link add rvk0 type veth peer name rvk1"},
      {"IPv6 route through another link",
       "ip link add rvk0 type veth peer name rvk1 && ip link set rvk0 up && ip link set rvk1 up && "
       "ip -6 route add 2001:db8:1::/64 dev rvk0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ravlek::test::NetnsOptions o;
    o.dir = dir / "ns";
    o.setup = {c.setup};
    const fs::path ran = dir / "ran";
    auto done = ravlek::test::run_to_end(
        ravlek::test::netns_command(o, {"/bin/sh", "-c", ": > '" + ran.string() + "'"}));
    ASSERT_TRUE(done);
    EXPECT_EQ(done->exit_code, 125);
    EXPECT_FALSE(fs::exists(ran));
  }
  // The same run without the extra link goes ahead.
  ravlek::test::NetnsOptions o;
  o.dir = dir / "ns";
  const fs::path ran = dir / "ran";
  // The counterpart to the cases: it proves that the command can create the file, without which
  // the checks for its absence would mean nothing.
  auto done = ravlek::test::run_to_end(ravlek::test::netns_command(o, {"/bin/sh", "-c", ": > '" + ran.string() + "'"}));
  ASSERT_TRUE(done);
  EXPECT_EQ(done->exit_code, 0);
  EXPECT_TRUE(fs::exists(ran));
}

class ScriptRows : public Harness {
 protected:
  // The base call has to stay, as it reports a failed CA or namespace. A fatal failure in it
  // leaves only that call, so the server is still checked here and its output shown.
  void SetUp() override {
    Harness::SetUp();
    ASSERT_TRUE(server.ok()) << server.output();
  }
  // The defaults stand for a curl that did not start: -1 is no exit code a program can return. A
  // status of 0 also results when no answer came, as curl then writes 000.
  struct Got {
    int curl_exit = -1;
    int status = 0;
    std::string body;
    std::chrono::milliseconds took{0};
  };
  // curl through the harness's CA bundle; -w puts the status on a last line.
  Got get(const std::string& url, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"/usr/bin/curl", "-sS", "-w", "\n%{http_code}"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(url);
    // The time includes starting curl in the namespace, so it suits lower bounds only.
    const auto start = std::chrono::steady_clock::now();
    auto run = ns.run(args);
    Got g;
    g.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    if (!run) return g;
    g.curl_exit = run->exit_code;
    // The last line feed is the one from -w, so a body may contain others: "later\n503" splits
    // into "later" and 503. With -o /dev/null only "\n200" is left, which gives an empty body and
    // 200.
    const auto nl = run->out.rfind('\n');
    if (nl != std::string::npos) {
      g.body = run->out.substr(0, nl);
      g.status = std::atoi(run->out.c_str() + nl + 1);
    }
    return g;
  }

  // Declared in the derived class, so it is built after the namespace and the CA it uses and
  // destroyed before them. 8080 is the port that the plain HTTP request below goes to.
  ravlek::test::ScriptedServer server{ns, ca, dir / "srv", 8080};
};

TEST_F(ScriptRows, EachRowAnswersAsScripted) {
  struct Row {
    const char* name;
    json row;
    std::vector<std::string> curl_args;
    int curl_exit;
    int status;
    std::string body;
    std::chrono::milliseconds at_least;
  };
  // at_least for the trickled body counts the gaps between bytes: 4 bytes sent one every 0.2 s
  // have 3 gaps, so 600 ms. The two time-out rows differ in status: silence never sends a head, so
  // it stays 0, while the endless body has already sent its 200.
  const std::vector<Row> rows = {
      {"status and body", {{"status", 503}, {"body", "later"}}, {}, 0, 503, "later", 0ms},
      {"status only", {{"status", 304}}, {}, 0, 304, "", 0ms},
      {"delay before the head", {{"delay", 0.6}, {"body", "slow"}}, {}, 0, 200, "slow", 600ms},
      {"trickled body", {{"body", "abcd"}, {"trickle", {{"bytes", 1}, {"every", 0.2}}}}, {}, 0, 200, "abcd", 600ms},
      {"silence: curl gives up", {{"silence", true}}, {"-m", "1"}, 28, 0, "", 900ms},
      {"endless body: curl gives up", {{"endless", true}}, {"-m", "1", "-o", "/dev/null"}, 28, 200, "", 900ms},
      {"body of a given size", {{"body_size", 5}}, {}, 0, 200, "xxxxx", 0ms},
  };
  // Gives each row a path of its own, /row0, /row1 and so on, so one script serves the whole table
  // and the log should hold one request per row.
  json paths = json::object();
  for (std::size_t i = 0; i < rows.size(); ++i) paths["/row" + std::to_string(i)] = rows[i].row;
  server.set_script({{"paths", paths}});
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    SCOPED_TRACE(r.name);
    const Got g = get("https://api.ravlek.example/row" + std::to_string(i), r.curl_args);
    EXPECT_EQ(g.curl_exit, r.curl_exit);
    EXPECT_EQ(g.status, r.status);
    // Bodies are compared only for transfers that curl finished; the rows that run into -m are
    // judged by exit code, status and time.
    if (r.curl_exit == 0) {
      EXPECT_EQ(g.body, r.body);
    }
    EXPECT_GE(g.took, r.at_least);
  }
  // Every request was logged once its head was read, over TLS with SNI.
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), rows.size());
  for (const auto& q : requests) {
    EXPECT_EQ(q.at("method"), "GET");
    EXPECT_EQ(q.at("tls").at("sni"), "api.ravlek.example");
    EXPECT_EQ(ravlek::test::logged_header(q, "host"), "api.ravlek.example");
  }
}

TEST_F(ScriptRows, HeadersInOrderEmptyValuesAndWhatTheClientSent) {
  // The outer json::array is needed: nlohmann::json reads a plain braced list of pairs that start
  // with a string as an object, which would lose the order and one of the two X-Two entries.
  server.set_script({{"paths",
                      {{"/h",
                        {{"status", 200},
                         {"headers", json::array({json::array({"ETag", "\"v1\""}), json::array({"X-Empty", ""}),
                                                  json::array({"X-Two", "a"}), json::array({"X-Two", "b"})})},
                         {"body", "{}"}}}}}});
  // The semicolon makes curl send If-None-Match with an empty value; "If-None-Match:" would remove
  // the header instead. -D - writes the response head to stdout while the body is thrown away.
  auto run = ns.run({"/usr/bin/curl", "-sS", "-D", "-", "-o", "/dev/null", "-H", "If-None-Match;", "-H", "X-Mine: 1",
                     "https://ravlek.example/h?x=1"});
  ASSERT_TRUE(run);
  ASSERT_EQ(run->exit_code, 0) << run->out;
  const std::string& head = run->out;
  const auto etag = head.find("ETag: \"v1\"\r\n");
  const auto empty = head.find("X-Empty: \r\n");
  const auto a = head.find("X-Two: a\r\n");
  const auto b = head.find("X-Two: b\r\n");
  ASSERT_NE(etag, std::string::npos) << head;
  ASSERT_NE(empty, std::string::npos) << head;
  EXPECT_LT(etag, empty);
  EXPECT_LT(empty, a);
  EXPECT_LT(a, b);
  // The script sets no length, so the server must have worked it out from the 2 bytes of "{}".
  EXPECT_NE(head.find("Content-Length: 2\r\n"), std::string::npos) << head;

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The log keeps the query, although the script's row is found under "/h" alone.
  EXPECT_EQ(requests[0].at("path"), "/h?x=1");
  EXPECT_EQ(ravlek::test::logged_header(requests[0], "if-none-match"), "");
  EXPECT_EQ(ravlek::test::logged_header(requests[0], "X-Mine"), "1");
}

TEST_F(ScriptRows, ScriptChangesWhileRunningAndListsAnswerInTurn) {
  // Each set_script replaces the whole script: once only a default is set, /r answers 418 like any
  // other path, and once that default is gone too, the answer is 404.
  server.set_script({{"paths", {{"/r", json::array({{{"status", 500}}, {{"status", 201}}})}}}});
  EXPECT_EQ(get("https://api.ravlek.example/r").status, 500);
  EXPECT_EQ(get("https://api.ravlek.example/r").status, 201);
  EXPECT_EQ(get("https://api.ravlek.example/r").status, 201) << "the last row repeats";
  server.set_script({{"default", {{"status", 418}}}});
  EXPECT_EQ(get("https://api.ravlek.example/r").status, 418);
  EXPECT_EQ(get("https://api.ravlek.example/anything").status, 418);
  server.set_script({{"paths", json::object()}});
  EXPECT_EQ(get("https://api.ravlek.example/anything").status, 404);
}

TEST_F(ScriptRows, BothAddressesTlsAndPlainHttp) {
  server.set_script({{"default", {{"body", "hi"}}}});
  // -4 and -6 tie curl to one address family. Their order here is the order in which the listen
  // addresses are checked in the log below.
  for (const std::vector<std::string>& extra : {std::vector<std::string>{"-4"}, std::vector<std::string>{"-6"}}) {
    const Got g = get("https://ravlek.example/", extra);
    EXPECT_EQ(g.curl_exit, 0) << extra[0];
    EXPECT_EQ(g.body, "hi") << extra[0];
  }
  const Got plain = get("http://status.ravlek.example:8080/");
  EXPECT_EQ(plain.body, "hi");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].at("listen"), "11.22.33.44:443");
  EXPECT_EQ(requests[1].at("listen"), "[3ffe:ffff::44]:443");
  EXPECT_TRUE(requests[2].at("tls").is_null());
}

TEST_F(ScriptRows, UntrustedClientLeavesAFailedHandshakeInTheLog) {
  // A client that trusts another CA refuses the server's chain during the
  // handshake: no request reaches the log, only the failed handshake.
  ravlek::test::TestCa other(dir / "other-ca");
  ASSERT_TRUE(other.ok()) << other.error();
  // --cacert takes the place of the harness's bundle for this run only.
  auto done = ns.run({"/usr/bin/curl", "-sS", "-o", "/dev/null", "--cacert", other.ca_pem().string(),
                      "https://api.ravlek.example/"});
  ASSERT_TRUE(done);
  EXPECT_EQ(done->exit_code, 60) << "curl: peer certificate not accepted";
  EXPECT_TRUE(server.requests().empty());
  bool failed_handshake = false;
  // The server may write its entry after curl has already ended, so the log is read again every 20
  // ms, for about 2 s at most.
  for (int i = 0; i < 100 && !failed_handshake; ++i) {
    for (const auto& l : server.log()) failed_handshake |= l.value("event", "") == "handshake-failed";
    if (!failed_handshake) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(failed_handshake);
}

}  // namespace
