// The local endpoint against the bare Beast pattern (TLS WebSocket server
// that answers without any layer of ours): ping round trips over 1 and 32
// connections, connection set-up, the closing handshake as a browser does
// it, and list-certs with a warm worker over the SoftHSM2 fixture tokens.
// The ratio of the two is the cost of our layers.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "ravlek/bridge/server/messages.hpp"
#include "ravlek/bridge/handler/production_handler.hpp"
#include "ravlek/bridge/server/tls_cert.hpp"
#include "ravlek/bridge/server/ws_server.hpp"
#include "ravlek/core/base/encoding.hpp"
#include "ravlek/core/worker/worker.hpp"
#include "ravlek/test/temp_dir.hpp"
#include "ravlek/test/softhsm_home.hpp"
#include "ws_test_client.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
namespace bridge = ravlek::bridge;
namespace core = ravlek::core;
namespace test = ravlek::test;

const std::string PING = R"({"action":"ping","id":"b"})";
const std::string LIST = R"({"action":"list-certs","id":"l"})";

// Shared set-up: tokens, folders, TLS pair and one warm worker.
struct World {
  test::SoftHsmHome tokens;
  test::TempDir scratch;  // the user's config folder and the TLS pair
  bridge::TlsMaterial tls;
  std::optional<core::Pkcs11WorkerHandle> worker;

  World() {
    tokens.apply_env();
    ::setenv("XDG_CONFIG_HOME", (scratch.path() / "config").c_str(), 1);
    tls = *bridge::generate_self_signed_cert(scratch / "cert.pem", scratch / "key.pem");
    worker.emplace(core::Pkcs11WorkerHandle::spawn());
    (void)worker->request_blocking<core::WorkerRequest::ListCerts>();  // warm: routes built, module pages cached
  }
};

World& world() {
  static World w;
  return w;
}

// Our server: WsServer with the production handler.
struct OurServer {
  bridge::WsServerRuntime runtime{4};
  std::uint16_t port = 0;
  OurServer() {
    auto handler = std::make_shared<bridge::ProductionHandler>(*world().worker, nullptr);
    port = *runtime.start(*bridge::WsServer::create(0, world().tls, handler));
  }
};

// The bare Beast pattern: accept (TCP_NODELAY), TLS, WebSocket accept,
// read, answer.
// "ping" gets a fixed reply; "list" asks the worker and writes the list with
// nlohmann-json, no policy, no checks, no shortening.
struct BareServer {
  asio::io_context ioc;
  asio::ssl::context ssl{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{ioc};
  std::vector<std::thread> threads;
  std::uint16_t port = 0;

  BareServer() {
    const auto& m = world().tls;
    ssl.use_certificate(asio::buffer(m.chain[0]), asio::ssl::context::asn1);
    ssl.use_private_key(asio::buffer(m.key), asio::ssl::context::asn1);
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(ep.protocol());
    acceptor.bind(ep);
    acceptor.listen();
    port = acceptor.local_endpoint().port();
    asio::co_spawn(ioc, accept_loop(), asio::detached);
    for (int i = 0; i < 4; ++i) threads.emplace_back([this] { ioc.run(); });
  }
  ~BareServer() {
    ioc.stop();
    for (auto& t : threads) t.join();
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto socket = co_await acceptor.async_accept(asio::make_strand(ioc), asio::use_awaitable);
      socket.set_option(tcp::no_delay(true));  // as any request/answer server should
      auto ex = socket.get_executor();
      asio::co_spawn(ex, session(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> session(tcp::socket socket) {
    websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(std::move(socket), ssl);
    co_await ws.next_layer().async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
    co_await ws.async_accept(asio::use_awaitable);
    beast::flat_buffer buf;
    for (;;) {
      buf.clear();
      co_await ws.async_read(buf, asio::use_awaitable);
      std::string reply;
      if (beast::buffers_to_string(buf.data()).find("list-certs") != std::string::npos) {
        auto listed = co_await world().worker->list_certs();
        nlohmann::json certs = nlohmann::json::array();
        if (listed) {
          for (const auto& c : *listed) {
            certs.push_back({{"thumbprint", c.thumbprint}, {"subject", c.subject}, {"issuer", c.issuer},
                             {"valid_from", c.valid_from}, {"valid_to", c.valid_to},
                             {"der", ravlek::core::base64_encode(c.der)}});
          }
        }
        reply = nlohmann::json{{"id", "l"}, {"ok", true}, {"certs", certs}}.dump();
      } else {
        reply = R"({"id":"b","ok":true,"version":"0.3.13"})";
      }
      ws.text(true);
      co_await ws.async_write(asio::buffer(reply), asio::use_awaitable);
    }
  }
};

template <class Server>
std::uint16_t port_of() {
  static Server s;
  return s.port;
}

template <class Server>
void BM_PingRoundTrip(benchmark::State& state) {
  const std::uint16_t port = port_of<Server>();
  test::WsClient c;
  if (!c.connect(port).upgraded) {
    state.SkipWithError("connect failed");
    return;
  }
  for (auto _ : state) {
    c.send_text(PING);
    benchmark::DoNotOptimize(c.read());
  }
  state.SetItemsProcessed(state.iterations());
  c.close();
}

template <class Server>
void BM_ConnectionSetUp(benchmark::State& state) {
  const std::uint16_t port = port_of<Server>();
  for (auto _ : state) {
    test::WsClient c;
    if (!c.connect(port).upgraded) {
      state.SkipWithError("connect failed");
      return;
    }
    state.PauseTiming();
    c.close();
    state.ResumeTiming();
  }
}

// The closing handshake as a browser does it: the page's Close (code 1000),
// then nothing more from the page until the server has answered with its
// Close and ended TLS and TCP. The page's silence is what lets a delayed ACK
// meet Nagle's algorithm on the server's second small write.
template <class Server>
void BM_ConnectionClose(benchmark::State& state) {
  const std::uint16_t port = port_of<Server>();
  const std::string close_1000("\x88\x82\x00\x00\x00\x00\x03\xe8", 8);  // masked with a zero key
  for (auto _ : state) {
    state.PauseTiming();
    test::WsClient c;
    if (!c.connect(port).upgraded) {
      state.SkipWithError("connect failed");
      return;
    }
    state.ResumeTiming();
    c.write_tls_raw(close_1000);
    auto rest = c.read_tls_raw(std::chrono::seconds(5));
    if (!rest.ended || rest.bytes.rfind("\x88", 0) != 0) {
      state.SkipWithError("no Close answered");
      return;
    }
  }
}

template <class Server>
void BM_ListCertsWarm(benchmark::State& state) {
  const std::uint16_t port = port_of<Server>();
  test::WsClient c;
  test::WsClientOptions o;
  o.timeout = std::chrono::seconds(30);
  if (!c.connect(port, o).upgraded) {
    state.SkipWithError("connect failed");
    return;
  }
  for (auto _ : state) {
    c.send_text(LIST);
    auto r = c.read();
    if (!r || r->find("\"ok\":true") == std::string::npos) {
      state.SkipWithError("list-certs failed");
      break;
    }
  }
  c.close();
}

BENCHMARK_TEMPLATE(BM_PingRoundTrip, OurServer)->Threads(1)->UseRealTime();
BENCHMARK_TEMPLATE(BM_PingRoundTrip, BareServer)->Threads(1)->UseRealTime();
BENCHMARK_TEMPLATE(BM_PingRoundTrip, OurServer)->Threads(32)->UseRealTime();
BENCHMARK_TEMPLATE(BM_PingRoundTrip, BareServer)->Threads(32)->UseRealTime();
BENCHMARK_TEMPLATE(BM_ConnectionSetUp, OurServer)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_TEMPLATE(BM_ConnectionSetUp, BareServer)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_TEMPLATE(BM_ConnectionClose, OurServer)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_TEMPLATE(BM_ConnectionClose, BareServer)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_TEMPLATE(BM_ListCertsWarm, OurServer)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_TEMPLATE(BM_ListCertsWarm, BareServer)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
