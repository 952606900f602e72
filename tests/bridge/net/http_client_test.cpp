// The desktop role's HTTP client against the scripted HTTPS test server in
// the namespace harness: ravlek-http-get runs each request inside, through
// the system CA store, which there holds only the test CA.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ravlek/bridge/net/http_client.hpp"
#include "ravlek/test/netns.hpp"
#include "ravlek/test/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ravlek::test::SERVICE_V4;
using ravlek::test::SERVICE_V6;

// Runs a helper program inside a network namespace against a server scripted by path, and compares
// the JSON it prints with a row of expectations: a status and body, or an error kind. The server's
// request log is the second witness, showing whether a refusal came before anything was sent and
// which address or headers were really used. The HttpClientLocal tests call the library in this
// process instead, since what they check needs no peer.
const std::string kGet = std::string(RAVLEK_BIN_DIR) + "/ravlek-http-get";

// The extra name passes certificate checks but does not resolve: without a pin the request ends in
// "resolve", with one it gets through TLS to an answer.
std::vector<std::string> names_with_pinned() {
  auto names = ravlek::test::service_host_names();
  names.push_back("pinned.ravlek.example");  // in the certificate, not in the hosts file
  return names;
}

class HttpClient : public ::testing::Test {
 protected:
  // The members are already built when this runs and report their failures through ok(). They are
  // checked in the order they depend on each other, so the first message names the root cause.
  void SetUp() override {
    ASSERT_TRUE(ca.ok()) << ca.error();
    ASSERT_TRUE(ns.ok()) << ns.error();
    ASSERT_TRUE(server.ok()) << server.output();
  }

  struct Outcome {
    json result;  // what ravlek-http-get printed
    int exit_code = -1;
    std::chrono::milliseconds took{0};
  };
  // The measured time includes starting the helper, so it suits a lower bound or a generous upper
  // one, not a tight limit.
  Outcome get(const std::string& url, const std::vector<std::string>& args = {},
              const std::optional<std::vector<std::string>>& env = {}) {
    std::vector<std::string> cmd = {kGet, url};
    cmd.insert(cmd.end(), args.begin(), args.end());
    const auto start = std::chrono::steady_clock::now();
    auto done = ns.run(cmd, env);
    Outcome o;
    o.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    // When the helper could not be run, the result stays null and the exit code -1.
    if (!done) return o;
    o.exit_code = done->exit_code;
    // Parsing without exceptions turns bad output into a discarded value, which is no object and
    // so fails the caller's check instead of throwing.
    o.result = json::parse(done->out, nullptr, false);
    return o;
  }
  // Selects by path alone, not by table row: entries left by an earlier row with the same path can
  // be among them.
  std::vector<json> requests_for(const std::string& path) {
    std::vector<json> out;
    for (auto& q : server.requests())
      if (q.at("path") == path) out.push_back(q);
    return out;
  }

  // Declaration order matters: the certificate authority, the namespace and the server keep their
  // files under dir, and each is handed the ones before it. Destruction runs in reverse, so the
  // server goes before its namespace and the directory goes last.
  ravlek::test::TempDir dir;
  ravlek::test::TestCa ca{dir / "ca", names_with_pinned()};
  ravlek::test::Netns ns{ravlek::test::service_netns(dir / "ns", ca)};
  ravlek::test::ScriptedServer server{ns, ca, dir / "srv", 8080};
};

std::string header_of(const json& result, const std::string& name) {
  for (const auto& h : result.value("headers", json::array()))
    if (h[0] == name) return h[1];
  return "<none>";
}

TEST_F(HttpClient, RequestsAndTheirOutcomes) {
  const std::string api = "https://api.ravlek.example";
  // The header pairs are spelled with json::array because nlohmann::json reads a braced list of
  // string-first pairs as an object, which would lose their order and the repeated X-Two. The
  // sizes sit around the 1024-byte cap of the rows: /big has twice that, /exact just that many.
  const json script = {
      {"paths",
       {{"/ok", {{"headers", json::array({json::array({"ETag", " \"v1\" "}), json::array({"X-Two", "a"}),
                                          json::array({"X-Two", "b"})})},
                 {"body", "hello"}}},
        {"/big", {{"body_size", 2048}}},
        {"/big-unannounced", {{"body_size", 2048}, {"length", false}}},
        {"/exact", {{"body_size", 1024}}},
        {"/to-http", {{"status", 302}, {"headers", json::array({json::array({"Location",
                                                                                "http://ravlek.example:8080/final"})})}}},
        {"/to-https", {{"status", 301}, {"headers", json::array({json::array({"Location", api + "/final"})})}}},
        {"/loop", {{"status", 302}, {"headers", json::array({json::array({"Location", api + "/loop"})})}}},
        {"/final", {{"body", "final"}}},
        {"/plain", {{"body", "plain"}}},
        {"/silent", {{"silence", true}}},
        {"/endless", {{"endless", true}, {"headers", json::array({json::array({"Content-Type", "text/html"})})}}},
        {"/trickle", {{"body", std::string(40, 'y')}, {"trickle", {{"bytes", 1}, {"every", 0.3}}}}},
        {"/hundred", {{"body_size", 100}}},
        {"/echo", {{"status", 204}}},
        {"/pinned", {{"body", "pinned"}}}}}};
  server.set_script(script);

  // status is compared only when kind is empty, and an empty body means that the body is not
  // compared, not that it has to be empty.
  struct Row {
    const char* name;
    std::string url;
    std::vector<std::string> args;
    std::string kind;  // empty: an answer is expected
    int status;
    std::string body;
    // Runs last, after the common checks have passed. An ASSERT inside it leaves only this
    // function, and the table goes on.
    std::function<void(const Outcome&)> more;
  };
  // The order of some rows counts. The refused redirect expects no request for /final, so it has
  // to come before the https redirect that fetches it; likewise the refused http row comes before
  // the allowed one, as both use /plain.
  const std::vector<Row> rows = {
      {"answer with headers in order, blanks trimmed", api + "/ok", {}, "", 200, "hello",
       [](const Outcome& o) {
         const json& h = o.result.at("headers");
         std::vector<std::string> names;
         for (const auto& e : h) names.push_back(e[0]);
         // Searching for ETag lets other headers come before it. The two X-Two entries then have
         // to follow directly, which shows that repeated headers are neither merged nor reordered.
         const auto etag = std::find(names.begin(), names.end(), "ETag");
         ASSERT_NE(etag, names.end());
         EXPECT_EQ(std::next(etag)[0], "X-Two");
         EXPECT_EQ(std::next(etag)[1], "X-Two");
         // The script sends blanks around the value; they are trimmed, but the quotes belong to
         // the ETag and stay.
         EXPECT_EQ(header_of(o.result, "ETag"), "\"v1\"");
       }},
      {"body over the cap, announced", api + "/big", {"--cap", "1024"}, "too large", 0, "", nullptr},
      {"body over the cap, not announced", api + "/big-unannounced", {"--cap", "1024"}, "too large", 0, "", nullptr},
      {"HEAD of a body over the cap", api + "/big", {"--cap", "1024", "--head"}, "", 200, "", nullptr},
      {"first byte of a body over the cap", api + "/big", {"--cap", "1024", "--first-byte"}, "", 200, "", nullptr},
      {"body exactly at the cap", api + "/exact", {"--cap", "1024"}, "", 200, std::string(1024, 'x'), nullptr},
      {"redirect to http refused", api + "/to-http", {"--redirects", "5"}, "redirect refused", 0, "",
       [this](const Outcome&) { EXPECT_TRUE(requests_for("/final").empty()) << "the http target was never asked"; }},
      {"redirect to https followed", api + "/to-https", {"--redirects", "5"}, "", 200, "final",
       [](const Outcome& o) { EXPECT_EQ(o.result.at("redirects"), 1); }},
      {"more redirects than allowed", api + "/loop", {"--redirects", "2"}, "redirect refused", 0, "", nullptr},
      {"no redirects allowed: the 3xx is the answer", api + "/to-https", {}, "", 301, "",
       [&](const Outcome& o) { EXPECT_EQ(header_of(o.result, "Location"), api + "/final"); }},
      {"silent server: the whole request's time-out", api + "/silent", {"--timeout-ms", "700"}, "timeout", 0, "",
       [](const Outcome& o) {
         // The lower bound shows that the limit did not fire early; the wide upper one leaves room
         // for starting the helper.
         EXPECT_GE(o.took, 700ms);
         EXPECT_LT(o.took, 10s);
       }},
      {"endless body ends at the first byte", api + "/endless", {"--first-byte"}, "", 200, "",
       [](const Outcome& o) {
         EXPECT_EQ(header_of(o.result, "Content-Type"), "text/html");
         // Stopping at the first byte is a success, and what had arrived by then is kept.
         EXPECT_FALSE(o.result.at("body").get<std::string>().empty());
       }},
      {"endless body without the stop: the cap", api + "/endless", {"--cap", "65536"}, "too large", 0, "", nullptr},
      {"below the low-speed limit", api + "/trickle", {"--low-speed", "100:1"}, "too slow", 0, "", nullptr},
      {"the sink stops the download", api + "/hundred", {"--sink-stop-after", "10"}, "aborted", 0, "", nullptr},
      {"the sink takes the body", api + "/hundred", {"--sink-stop-after", "1000"}, "", 200, "", nullptr},
      {"empty-valued header, user agent, HEAD", api + "/echo",
       {"--head", "--header", "If-None-Match=", "--header", "X-Tag=v1", "--user-agent", "ravlek-test"}, "", 204, "",
       [this](const Outcome&) {
         auto q = requests_for("/echo");
         // Exactly one entry: the request was neither repeated nor preceded by another to the same
         // path.
         ASSERT_EQ(q.size(), 1u);
         EXPECT_EQ(q[0].at("method"), "HEAD");
         // libcurl drops a header given as "Name:" with nothing after it, so an empty value needs
         // its own form to be sent at all.
         EXPECT_EQ(ravlek::test::logged_header(q[0], "If-None-Match"), "");
         EXPECT_EQ(ravlek::test::logged_header(q[0], "X-Tag"), "v1");
         EXPECT_EQ(ravlek::test::logged_header(q[0], "User-Agent"), "ravlek-test");
       }},
      {"header with a line break refused before sending", api + "/never", {"--header", "X-Bad=a\r\nX-Injected: 1"},
       "bad request", 0, "", [this](const Outcome&) { EXPECT_TRUE(requests_for("/never").empty()); }},
      {"http refused unless allowed", "http://status.ravlek.example:8080/plain", {}, "bad request", 0, "",
       [this](const Outcome&) { EXPECT_TRUE(requests_for("/plain").empty()); }},
      {"http when allowed", "http://status.ravlek.example:8080/plain", {"--allow-http"}, "", 200, "plain", nullptr},
      {"name outside the hosts file", "https://pinned.ravlek.example/pinned", {}, "resolve", 0, "", nullptr},
      {"pinned IPv4 address", "https://pinned.ravlek.example/pinned",
       {"--pin", std::string("pinned.ravlek.example:443=") + SERVICE_V4}, "", 200, "pinned",
       [this](const Outcome&) { EXPECT_EQ(requests_for("/pinned").back().at("listen"), "11.22.33.44:443"); }},
      {"pinned IPv6 address", "https://pinned.ravlek.example/pinned",
       {"--pin", std::string("pinned.ravlek.example:443=") + SERVICE_V6}, "", 200, "pinned",
       [this](const Outcome&) { EXPECT_EQ(requests_for("/pinned").back().at("listen"), "[3ffe:ffff::44]:443"); }},
      {"pin over the hosts file: the black hole", api + "/ok",
       {"--pin", std::string("api.ravlek.example:443=") + ravlek::test::BLACKHOLE_V4, "--timeout-ms", "700"},
       "timeout", 0, "", nullptr},
      {"nothing listens", "https://api.ravlek.example:8443/", {}, "connect", 0, "", nullptr},
      {"certificate for another name", "https://other.example/ok",
       {"--pin", std::string("other.example:443=") + SERVICE_V4}, "tls", 0, "", nullptr},
      {"plain http spoken on the TLS port", "https://api.ravlek.example:8080/ok", {}, "tls", 0, "", nullptr},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const Outcome o = get(r.url, r.args);
    // Catches both a helper that did not run and output that is not JSON. An ASSERT here ends the
    // whole test, so the rows after a failing one are not run.
    ASSERT_TRUE(o.result.is_object()) << "no JSON from ravlek-http-get";
    // 0 or 1 as the outcome says: anything else is a crash or a sanitizer's report.
    EXPECT_EQ(o.exit_code, r.kind.empty() ? 0 : 1);
    if (r.kind.empty()) {
      ASSERT_EQ(o.result.at("ok"), true) << o.result.dump();
      EXPECT_EQ(o.result.at("status"), r.status);
      if (!r.body.empty()) {
        EXPECT_EQ(o.result.at("body"), r.body);
      }
    } else {
      ASSERT_EQ(o.result.at("ok"), false) << o.result.dump();
      EXPECT_EQ(o.result.at("kind"), r.kind) << o.result.dump();
      // Only the presence of a message is required; its wording is free to change.
      EXPECT_FALSE(o.result.at("message").get<std::string>().empty());
    }
    if (r.more) r.more(o);
  }
}

TEST_F(HttpClient, ProxyVariablesAreIgnored) {
  // The default entry answers for "/", which has no path entry of its own.
  server.set_script({{"default", {{"body", "direct"}}}});
  // A proxy at the black hole would time the request out if it were used.
  const std::string proxy = std::string("http://") + ravlek::test::BLACKHOLE_V4 + ":3128";
  // libcurl reads http_proxy in lower case only and the others in either case, and ALL_PROXY
  // stands in for a scheme without a variable of its own.
  const Outcome o = get("https://ravlek.example/", {"--timeout-ms", "5000"},
                        std::vector<std::string>{"https_proxy=" + proxy, "HTTPS_PROXY=" + proxy, "ALL_PROXY=" + proxy,
                                                 "http_proxy=" + proxy});
  ASSERT_EQ(o.result.value("ok", false), true) << o.result.dump();
  EXPECT_EQ(o.result.at("body"), "direct");
}

TEST(HttpClientLocal, RefusedBeforeAnyConnection) {
  // Nothing of these reaches libcurl's transfer, so no server is needed.
  struct Row {
    const char* name;
    ravlek::net::HttpRequest r;
    ravlek::net::HttpErrorKind kind;
  };
  // Starts from a default request and applies one change, so each row shows just what makes it
  // refusable.
  auto with = [](std::string url, auto&& change) {
    ravlek::net::HttpRequest r;
    r.url = std::move(url);
    change(r);
    return r;
  };
  const auto none = [](ravlek::net::HttpRequest&) {};
  // libcurl takes a time-out of 0 as no limit, so the client has to answer that row itself. The
  // file row sets allow_http to show that this admits http and no other scheme. The NUL value is
  // built with an explicit length of 3, since a plain literal would end at the NUL and leave a
  // valid "x".
  const std::vector<Row> rows = {
      {"no time at all", with("https://ravlek.example/", [](auto& r) { r.timeout = 0ms; }),
       ravlek::net::HttpErrorKind::Timeout},
      {"not a URL", with("::nope", none), ravlek::net::HttpErrorKind::BadRequest},
      {"ftp", with("ftp://ravlek.example/", none), ravlek::net::HttpErrorKind::BadRequest},
      {"file", with("file:///etc/passwd", [](auto& r) { r.allow_http = true; }),
       ravlek::net::HttpErrorKind::BadRequest},
      {"empty header name", with("https://ravlek.example/", [](auto& r) { r.headers = {{"", "x"}}; }),
       ravlek::net::HttpErrorKind::BadRequest},
      {"colon in a header name", with("https://ravlek.example/", [](auto& r) { r.headers = {{"A:B", "x"}}; }),
       ravlek::net::HttpErrorKind::BadRequest},
      {"NUL in a header value",
       with("https://ravlek.example/", [](auto& r) { r.headers = {{"A", std::string("x\0y", 3)}}; }),
       ravlek::net::HttpErrorKind::BadRequest},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto res = ravlek::net::http_request(row.r);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind, row.kind) << ravlek::net::display(res.error());
    // A code of 0 marks an error raised by the client itself and not reported by libcurl.
    EXPECT_EQ(res.error().curl_code, 0);
  }
}

TEST(HttpClientLocal, HeaderLookupIgnoresCaseAndTakesTheFirst) {
  ravlek::net::HttpResponse r;
  r.headers = {{"Content-Type", "application/json"}, {"ETag", "a"}, {"etag", "b"}};
  EXPECT_EQ(r.header("content-type"), "application/json");
  // Both ETag and etag match here; the earlier entry wins, so the value is "a".
  EXPECT_EQ(r.header("ETAG"), "a");
  // A missing header is nullopt, which keeps it apart from a header with an empty value.
  EXPECT_EQ(r.header("Date"), std::nullopt);
}

TEST(HttpClientLocal, CurlCodesMapToKinds) {
  using K = ravlek::net::HttpErrorKind;
  // Several codes share a kind: 35, 58 and 60 are all Tls, and codes without a kind of their own,
  // such as 52 and 56, become Other. libcurl also returns 28 when its low-speed limit is hit, so
  // the code alone cannot tell "too slow" from "timeout".
  const std::vector<std::pair<int, K>> rows = {
      {6, K::Resolve},  {7, K::Connect},          {28, K::Timeout}, {35, K::Tls},  {60, K::Tls},
      {58, K::Tls},     {47, K::RedirectRefused}, {63, K::TooLarge}, {1, K::BadRequest}, {3, K::BadRequest},
      {42, K::Aborted}, {56, K::Other},           {52, K::Other},
  };
  for (const auto& [code, kind] : rows) EXPECT_EQ(ravlek::net::kind_of_curl_code(code), kind) << code;
}

}  // namespace
