// The production WsServer on a loopback port with a real TLS WebSocket
// client: handshake rules, TLS versions, the connection limit, time-outs,
// frame and message limits, binary frames and reply order.
#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <condition_variable>
#include <functional>
#include <deque>
#include <mutex>
#include <thread>

#include "fake_handler.hpp"
#include "ravlek/core/base/log.hpp"
#include "ravlek/bridge/server/tls_cert.hpp"
#include "ravlek/bridge/server/ws_server.hpp"
#include "ravlek/test/captured_log.hpp"
#include "ravlek/test/temp_dir.hpp"
#include "ws_test_client.hpp"

namespace {

using namespace ravlek::bridge;
using namespace std::chrono_literals;
using ravlek::test::FakeHandler;
using ravlek::test::WsClient;
using ravlek::test::WsClientOptions;

const std::string PING = R"({"action":"ping","id":"p"})";
const std::string PONG = R"({"id":"p","ok":true,"version":"0.3.13"})";

// Whether one log line ("target: message") holds every one of the parts,
// in order.
bool logged(std::initializer_list<std::string_view> parts) {
  for (const auto& e : ravlek::test::captured_log().events()) {
    const std::string l = e.target + ": " + e.message;
    std::size_t pos = 0;
    bool all = true;
    for (auto p : parts) {
      pos = l.find(p, pos);
      if (pos == std::string::npos) {
        all = false;
        break;
      }
      pos += p.size();
    }
    if (all) return true;
  }
  return false;
}

const std::string WS = "ravlek_qes_bridge::server::ws: ";

// Connection ends as the server reports them.
class EndLog {
 public:
  void add(std::string peer, std::optional<WsServerError> e) {
    std::lock_guard<std::mutex> lk(mu_);
    ends_.emplace_back(std::move(peer), e ? display(*e) : std::string("ok"));
    cv_.notify_all();
  }
  // The next end, waiting at most `limit`.
  std::optional<std::string> next(std::chrono::milliseconds limit = 5s) {
    std::unique_lock<std::mutex> lk(mu_);
    if (!cv_.wait_for(lk, limit, [&] { return !ends_.empty(); })) return std::nullopt;
    auto text = ends_.front().second;
    ends_.pop_front();
    return text;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<std::string, std::string>> ends_;
};

class WsServerTest : public ::testing::Test {
 protected:
  void start(std::chrono::milliseconds tls_timeout = 3s, std::chrono::milliseconds ws_timeout = 3s) {
    ravlek::test::captured_log();
    auto material = generate_self_signed_cert(dir_ / "cert.pem", dir_ / "key.pem");
    ASSERT_TRUE(material);
    material_ = *material;
    WsServerOptions opts;
    opts.tls_handshake_timeout = tls_timeout;
    opts.ws_handshake_timeout = ws_timeout;
    opts.on_connection_end = [this](const std::string& peer, const std::optional<WsServerError>& e) {
      ends_.add(peer, e);
    };
    auto server = WsServer::create(0, material_, handler_, opts);
    ASSERT_TRUE(server) << display(server.error());
    auto port = runtime_.start(std::move(*server));
    ASSERT_TRUE(port) << display(port.error());
    port_ = *port;
    EXPECT_TRUE(logged({WS + "listening on wss://127.0.0.1:" + std::to_string(port_)}));
  }

  void TearDown() override { runtime_.stop(); }

  struct HandshakeWithClient {
    std::unique_ptr<WsClient> client;
    ravlek::test::HandshakeResult result;
  };

  HandshakeWithClient open(const WsClientOptions& o = {}) {
    HandshakeWithClient h{std::make_unique<WsClient>(), {}};
    h.result = h.client->connect(port_, o);
    return h;
  }

  ravlek::test::TempDir dir_;
  TlsMaterial material_;
  std::shared_ptr<FakeHandler> handler_ = std::make_shared<FakeHandler>();
  // Declared before the runtime, so the server threads that report ends
  // into it are stopped before it goes.
  EndLog ends_;
  WsServerRuntime runtime_{4};
  std::uint16_t port_ = 0;
};

TEST_F(WsServerTest, OriginsAtTheHandshake) {
  start();
  struct Case {
    const char* name;
    std::optional<std::string> origin;
    bool admitted;
  };
  const std::vector<Case> cases = {
      {"apex", "https://ravlek.example", true},
      {"app", "https://app.ravlek.example", true},
      {"api upper case", "HTTPS://API.RAVLEK.EXAMPLE", true},
      {"missing", std::nullopt, false},
      {"empty", "", false},
      {"trailing slash", "https://app.ravlek.example/", false},
      {"port 443", "https://app.ravlek.example:443", false},
      {"www", "https://www.ravlek.example", false},
      {"other site", "https://evil.example", false},
      {"plain http", "http://app.ravlek.example", false},
      {"non-ascii", "https://app.ravlek.example\xC3\xA7", false},
      // HTTP drops the optional white space around a field value (RFC 7230),
      // so a blank written before the value is not part of the origin.
      {"leading blank on the wire", " https://imza.ravlek.example", true},
  };
  for (const auto& c : cases) {
    WsClientOptions o;
    o.origin = c.origin;
    auto h = open(o);
    EXPECT_EQ(h.result.upgraded, c.admitted) << c.name << ": " << h.result.error;
    if (c.admitted) {
      ASSERT_TRUE(h.client->send_text(PING)) << c.name;
      auto r = h.client->read();
      ASSERT_TRUE(r) << c.name << ": " << r.error();
      EXPECT_EQ(*r, PONG) << c.name;
      h.client->close();
      EXPECT_EQ(ends_.next(), "ok") << c.name;
    } else {
      EXPECT_EQ(h.result.status, 403) << c.name;
      EXPECT_EQ(h.result.body, "Origin not allowed") << c.name;
      auto end = ends_.next();
      ASSERT_TRUE(end) << c.name;
      EXPECT_TRUE(end->starts_with("websocket handshake: ")) << *end;
    }
  }
  EXPECT_TRUE(logged({WS + "rejected WebSocket connection from origin: \"\""}));
  EXPECT_TRUE(logged({WS + "rejected WebSocket connection from origin: \"https://app.ravlek.example/\""}));
  EXPECT_TRUE(logged({WS + "WebSocket connection established from 127.0.0.1:"}));
  EXPECT_TRUE(logged({WS + "connection from 127.0.0.1:", " ended with: websocket handshake: "}));
}

TEST_F(WsServerTest, InvalidUpgradeRequestsAndPlainClients) {
  start();
  {
    WsClient c;
    ASSERT_EQ(c.connect_tls_only(port_), "");
    ASSERT_TRUE(c.write_tls_raw("GET / HTTP/1.1\r\nHost: x\r\nOrigin: https://app.ravlek.example\r\n\r\n"));
    auto end = ends_.next();
    ASSERT_TRUE(end);
    EXPECT_TRUE(end->starts_with("websocket handshake: ")) << *end;
  }
  {
    // No TLS at all.
    auto out = ravlek::test::raw_tcp_until_closed(port_, "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 3s);
    EXPECT_TRUE(out.closed_by_server);
    auto end = ends_.next();
    ASSERT_TRUE(end);
    EXPECT_TRUE(end->starts_with("TLS handshake: ")) << *end;
    EXPECT_NE(*end, "TLS handshake: timed out");
  }
}

TEST_F(WsServerTest, TlsVersions) {
  start();
  struct Case {
    const char* name;
    int min, max;
    bool accepted;
  };
  const std::vector<Case> cases = {{"TLS 1.1", TLS1_1_VERSION, TLS1_1_VERSION, false},
                                   {"TLS 1.2", TLS1_2_VERSION, TLS1_2_VERSION, true},
                                   {"TLS 1.3", TLS1_3_VERSION, TLS1_3_VERSION, true}};
  for (const auto& c : cases) {
    WsClientOptions o;
    o.tls_min_version = c.min;
    o.tls_max_version = c.max;
    auto h = open(o);
    EXPECT_EQ(h.result.upgraded, c.accepted) << c.name << ": " << h.result.error;
    if (c.accepted) {
      ASSERT_TRUE(h.client->send_text(PING));
      EXPECT_EQ(h.client->read().value_or(""), PONG);
      h.client->close();
      EXPECT_EQ(ends_.next(), "ok");
    } else {
      // The server saw a TLS 1.1 hello and refused it.
      auto end = ends_.next();
      ASSERT_TRUE(end);
      EXPECT_TRUE(end->starts_with("TLS handshake: ")) << *end;
      EXPECT_NE(end->find("unsupported protocol"), std::string::npos) << *end;
    }
  }
}

TEST_F(WsServerTest, SixtyFifthConnectionIsDroppedUntilASlotFrees) {
  start();
  std::vector<HandshakeWithClient> open_clients;
  for (std::size_t k = 0; k < MAX_CONNECTIONS; ++k) {
    open_clients.push_back(open());
    ASSERT_TRUE(open_clients.back().result.upgraded) << k << ": " << open_clients.back().result.error;
  }
  // The 65th: accepted by the kernel, closed by the server with nothing written.
  auto raw = ravlek::test::raw_tcp_until_closed(port_, "", 3s);
  EXPECT_TRUE(raw.closed_by_server);
  EXPECT_EQ(raw.bytes_read, 0u);
  EXPECT_FALSE(open().result.upgraded);
  EXPECT_TRUE(logged({WS + "connection limit (64) reached, dropped 127.0.0.1:"}));
  // Idle sessions keep their permits; closing one frees a slot.
  open_clients.front().client->close();
  EXPECT_EQ(ends_.next(), "ok");
  auto again = open();
  ASSERT_TRUE(again.result.upgraded) << again.result.error;
  ASSERT_TRUE(again.client->send_text(PING));
  EXPECT_EQ(again.client->read().value_or(""), PONG);
}

TEST_F(WsServerTest, HandshakeTimeouts) {
  start(400ms, 400ms);
  // TCP only, nothing sent: dropped after the TLS time-out.
  auto out = ravlek::test::raw_tcp_until_closed(port_, "", 5s);
  EXPECT_TRUE(out.closed_by_server);
  EXPECT_GE(out.elapsed, 350ms);
  EXPECT_LT(out.elapsed, 3s);
  EXPECT_EQ(ends_.next(), "TLS handshake: timed out");
  EXPECT_TRUE(logged({WS + "connection from 127.0.0.1:", " ended with: TLS handshake: timed out"}));
  // TLS done, no upgrade request: the second limit, counted afresh.
  WsClient c;
  ASSERT_EQ(c.connect_tls_only(port_), "");
  EXPECT_EQ(ends_.next(), "websocket handshake: timed out");
  // The permits came back: a normal client still gets in.
  auto h = open();
  EXPECT_TRUE(h.result.upgraded) << h.result.error;
}

TEST_F(WsServerTest, BinaryFramesAreClosedWith1003) {
  start();
  for (std::string data : {std::string(), std::string("\x01\x02"), std::string(20000, 'b')}) {
    auto h = open();
    ASSERT_TRUE(h.result.upgraded);
    ASSERT_TRUE(h.client->send_binary(data.substr(0, 16000)));
    auto r = h.client->read();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "closed 1003");
    EXPECT_EQ(ends_.next(), "websocket protocol: binary frames not supported");
  }
  EXPECT_TRUE(logged({WS + "binary frame from 127.0.0.1:", " \xE2\x80\x94 closing"}));
}

// A ping whose skipped "pad" member makes the message exactly n bytes.
std::string ping_of_size(std::size_t n) {
  const std::string head = R"({"action":"ping","id":"big","pad":")";
  const std::string tail = "\"}";
  return head + std::string(n - head.size() - tail.size(), 'x') + tail;
}

TEST_F(WsServerTest, FrameAndMessageLimits) {
  start();
  const std::string BIG_PONG = R"({"id":"big","ok":true,"version":"0.3.13"})";
  {
    // 16 KiB exactly in one frame is fine.
    auto h = open();
    ASSERT_TRUE(h.client->send_text(ping_of_size(WS_MAX_FRAME_PAYLOAD)));
    EXPECT_EQ(h.client->read().value_or("error"), BIG_PONG);
    // The same text in two frames, then 64 KiB in five frames.
    const std::string t = ping_of_size(WS_MAX_FRAME_PAYLOAD + 1);
    ASSERT_TRUE(h.client->send_fragments({t.substr(0, 8000), t.substr(8000)}));
    EXPECT_EQ(h.client->read().value_or("error"), BIG_PONG);
    const std::string m = ping_of_size(WS_MAX_MESSAGE_BYTES);
    std::vector<std::string> parts;
    for (std::size_t k = 0; k < m.size(); k += 16000) parts.push_back(m.substr(k, 16000));
    ASSERT_TRUE(h.client->send_fragments(parts));
    EXPECT_EQ(h.client->read().value_or("error"), BIG_PONG);
    h.client->close();
    EXPECT_EQ(ends_.next(), "ok");
  }
  {
    // One byte over 16 KiB in a single frame ends the session without a reply.
    auto h = open();
    // The server may drop the connection while the frame is still going out.
    h.client->send_text(ping_of_size(WS_MAX_FRAME_PAYLOAD + 1));
    auto r = h.client->read();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().find("closed"), std::string::npos) << r.error();  // no Close frame
    EXPECT_EQ(ends_.next(), "ok");
    EXPECT_TRUE(logged({WS + "receive error from 127.0.0.1:", ": frame payload over 16384 bytes"}));
  }
  {
    // A message over 64 KiB in frames under 16 KiB ends the session.
    auto h = open();
    const std::string m = ping_of_size(WS_MAX_MESSAGE_BYTES + 1);
    std::vector<std::string> parts;
    for (std::size_t k = 0; k < m.size(); k += 16000) parts.push_back(m.substr(k, 16000));
    h.client->send_fragments(parts);
    auto r = h.client->read();
    EXPECT_FALSE(r);
    EXPECT_EQ(ends_.next(), "ok");
  }
  {
    // Text that is not UTF-8 ends the session without a reply.
    auto h = open();
    ASSERT_TRUE(h.client->send_text("{\"action\":\"ping\",\"id\":\"\xC3\x28\"}"));
    EXPECT_FALSE(h.client->read());
    EXPECT_EQ(ends_.next(), "ok");
  }
}

// A client that breaks the protocol and then neither answers nor closes
// cannot keep its connection permit: the session ends at once (and says
// nothing for a read error), and after a binary frame's Close 1003 it does
// not wait for the page's Close.
TEST_F(WsServerTest, ViolatingClientThatStaysDoesNotKeepItsPermit) {
  start();
  const std::string binary_close = std::string("\x88\x1d\x03\xeb", 4) + "binary frames not supported";
  struct Row {
    std::string name;
    std::function<void(WsClient&)> violate;
    std::string want_end;
    std::string want_bytes;  // what the server writes before it ends the connection
    std::string want_log;
  };
  const std::vector<Row> rows = {
      {"message over 64 KiB in fragments",
       [](WsClient& c) {
         const std::string m = ping_of_size(WS_MAX_MESSAGE_BYTES + 1);
         std::vector<std::string> parts;
         for (std::size_t k = 0; k < m.size(); k += 16000) parts.push_back(m.substr(k, 16000));
         c.send_fragments(parts);
       },
       "ok", "", "receive error from 127.0.0.1:"},
      {"text that is not UTF-8", [](WsClient& c) { c.send_text("{\"action\":\"ping\",\"id\":\"\xC3\x28\"}"); }, "ok",
       "", "receive error from 127.0.0.1:"},
      {"unmasked frame", [](WsClient& c) { c.write_tls_raw(std::string("\x81\x05hello", 7)); }, "ok", "",
       "receive error from 127.0.0.1:"},
      {"binary frame", [](WsClient& c) { c.send_binary("\x01\x02"); },
       "websocket protocol: binary frames not supported", binary_close, "binary frame from 127.0.0.1:"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto h = open();
    ASSERT_TRUE(h.result.upgraded) << h.result.error;
    r.violate(*h.client);
    EXPECT_EQ(ends_.next(400ms).value_or("still open"), r.want_end);  // reported after the permit is back
    auto rest = h.client->read_tls_raw(3s);
    EXPECT_TRUE(rest.ended);
    EXPECT_EQ(rest.bytes, r.want_bytes);
    EXPECT_TRUE(logged({WS + r.want_log}));
  }
}

TEST_F(WsServerTest, RepliesInOrderAndControlFrames) {
  start();
  handler_->list_delay = 300ms;
  handler_->certs = std::vector<CertEntry>{};
  auto h = open();
  ASSERT_TRUE(h.result.upgraded);
  ASSERT_TRUE(h.client->send_text(R"({"action":"list-certs","id":"1"})"));
  ASSERT_TRUE(h.client->send_ping());
  ASSERT_TRUE(h.client->send_text(R"({"action":"ping","id":"2"})"));
  ASSERT_TRUE(h.client->send_text("garbage"));
  ASSERT_TRUE(h.client->send_text(R"({"action":"ping","id":"3"})"));
  EXPECT_EQ(h.client->read().value_or(""), R"({"id":"1","ok":true,"certs":[]})");
  EXPECT_EQ(h.client->read().value_or(""), R"({"id":"2","ok":true,"version":"0.3.13"})");
  EXPECT_EQ(h.client->read().value_or(""), R"({"id":"","ok":false,"error":"BAD_REQUEST"})");
  EXPECT_EQ(h.client->read().value_or(""), R"({"id":"3","ok":true,"version":"0.3.13"})");
  EXPECT_EQ(h.client->pongs_seen(), 1);
  h.client->close();
  EXPECT_EQ(ends_.next(), "ok");
}

TEST_F(WsServerTest, SecondListenerOnThePortIsRefused) {
  start();
  auto second = WsServer::create(port_, material_, handler_);
  ASSERT_TRUE(second);
  WsServerRuntime other(1);
  auto r = other.start(std::move(*second));
  ASSERT_FALSE(r);
  EXPECT_EQ(display(r.error()), "bind 127.0.0.1:" + std::to_string(port_) +
                                    " failed: Address already in use (os error 98)");
  // The first endpoint is unaffected; IPv6 loopback finds nothing.
  auto h = open();
  EXPECT_TRUE(h.result.upgraded);
  WsClientOptions v6;
  v6.host = "::1";
  WsClient c;
  EXPECT_NE(c.connect(port_, v6).error, "");
}

}  // namespace
