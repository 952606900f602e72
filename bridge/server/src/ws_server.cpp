// The only file that includes Beast: listener, connection task and the
// WebSocket session, read top to bottom in that order.
#include "ravlek/bridge/server/ws_server.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <array>
#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "ravlek/bridge/server/frame_header_watch.hpp"
#include "ravlek/bridge/server/origin_policy.hpp"
#include "ravlek/bridge/server/request_dispatch.hpp"
#include "ravlek/core/base/log.hpp"
#include "ravlek/core/base/openssl.hpp"

namespace ravlek::bridge {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view WS_TARGET = "ravlek_qes_bridge::server::ws";
constexpr auto as_tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// ---------------------------------------------------------------------------
// The 16 KiB frame limit: a small layer between TLS and the WebSocket stream
// feeds the decrypted bytes to a FrameHeaderWatch and fails the read when a
// payload length is too big.
//
// The same layer keeps a protocol violation from holding the connection:
// on a violation found inside a read (message too big, text not UTF-8, an
// unmasked frame, ...) Beast sends a Close frame and then waits in the TLS
// shutdown for a page that may never answer. A Close frame written while the
// session reads and before the page has sent its own Close is that failure:
// it is dropped, and the teardown after it ends at once, so the read fails
// with Beast's error, the session ends and its permit is given back.

enum class FrameError { TooBig = 1 };

class FrameErrorCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "ravlek.ws.frame"; }
  std::string message(int) const override {
    return "frame payload over " + std::to_string(WS_MAX_FRAME_PAYLOAD) + " bytes";
  }
};

const FrameErrorCategory& frame_category() {
  static const FrameErrorCategory c;
  return c;
}

beast::error_code make_frame_error() { return {static_cast<int>(FrameError::TooBig), frame_category()}; }

template <class Next>
class FrameLimitStream {
 public:
  using executor_type = typename Next::executor_type;
  using next_layer_type = Next;

  template <class... Args>
  explicit FrameLimitStream(Args&&... args) : next_(std::forward<Args>(args)...) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }

  // From now on every byte read is WebSocket framing.
  void arm() { armed_ = true; }

  template <class Buffers>
  struct ReadOp {
    FrameLimitStream& s;
    Buffers buffers;
    bool started = false;

    template <class Self>
    void operator()(Self& self, beast::error_code ec = {}, std::size_t n = 0) {
      if (!started) {
        started = true;
        s.next_.async_read_some(buffers, std::move(self));
        return;
      }
      if (!ec && s.armed_ && !s.check(buffers, n)) ec = make_frame_error();
      self.complete(ec, n);
    }
  };

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_compose<Token, void(beast::error_code, std::size_t)>(
        ReadOp<MutableBuffers>{*this, buffers}, token, next_);
  }

  // Set by the session around each message read.
  void set_reading(bool on) { reading_ = on; }
  // A failing read dropped its Close frame; no TLS shutdown follows.
  bool failing() const { return failing_; }

  template <class ConstBuffers>
  struct DroppedWriteOp {
    std::size_t n;
    bool started = false;

    template <class Self>
    void operator()(Self& self) {
      if (!started) {
        started = true;
        asio::post(std::move(self));
        return;
      }
      self.complete(beast::error_code{}, n);
    }
  };

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    if (reading_ && !watch_.saw_close() && starts_with_close_frame(buffers)) {
      failing_ = true;
      return asio::async_compose<Token, void(beast::error_code, std::size_t)>(
          DroppedWriteOp<ConstBuffers>{asio::buffer_size(buffers)}, token, next_);
    }
    return next_.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  // Server frames are unmasked: a Close frame starts with FIN + opcode 8.
  template <class ConstBuffers>
  static bool starts_with_close_frame(const ConstBuffers& buffers) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      const asio::const_buffer b(*it);
      if (b.size() == 0) continue;
      return *static_cast<const std::uint8_t*>(b.data()) == 0x88;
    }
    return false;
  }

  template <class Buffers>
  bool check(const Buffers& buffers, std::size_t n) {
    for (auto it = asio::buffer_sequence_begin(buffers); n > 0 && it != asio::buffer_sequence_end(buffers); ++it) {
      const asio::mutable_buffer b(*it);
      const std::size_t k = std::min(n, b.size());
      if (!watch_.feed(static_cast<const std::uint8_t*>(b.data()), k)) return false;
      n -= k;
    }
    return true;
  }

  Next next_;
  FrameHeaderWatch watch_;
  bool armed_ = false;
  bool reading_ = false;
  bool failing_ = false;
};

template <class Next, class Handler>
void async_teardown(beast::role_type role, FrameLimitStream<Next>& s, Handler&& handler) {
  if (s.failing()) {
    // The session ends and drops the connection; nothing is waited for.
    asio::post(s.get_executor(), asio::append(std::forward<Handler>(handler), beast::error_code{}));
    return;
  }
  using beast::async_teardown;
  async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}

template <class Next>
void teardown(beast::role_type role, FrameLimitStream<Next>& s, beast::error_code& ec) {
  if (s.failing()) {
    ec = {};
    return;
  }
  using beast::teardown;
  teardown(role, s.next_layer(), ec);
}

using TlsStream = beast::ssl_stream<beast::tcp_stream>;
using LimitedStream = FrameLimitStream<TlsStream>;
using WsStream = websocket::stream<LimitedStream>;

// ---------------------------------------------------------------------------
// Shared pieces.

std::string peer_text(const tcp::endpoint& ep) {
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

std::string os_error_text(const beast::error_code& ec) {
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

WsServerError error_of(WsServerErrorKind kind, std::string text) {
  return WsServerError{kind, std::move(text), {}, {}};
}

bool is_timeout(const beast::error_code& ec) { return ec == beast::error::timeout; }

// How long the TLS close after our own Close frame may wait for the page.
constexpr std::chrono::seconds CLOSE_NOTIFY_LIMIT{1};

// The permits of the connection semaphore; one is held by each connection
// task and given back when the task ends, however it ends.
struct ConnectionPermits {
  std::atomic<std::size_t> free{MAX_CONNECTIONS};
};

class Permit {
 public:
  Permit() = default;
  explicit Permit(std::shared_ptr<ConnectionPermits> p) : p_(std::move(p)) {}
  Permit(Permit&& o) noexcept : p_(std::move(o.p_)) {}
  Permit& operator=(Permit&&) = delete;
  ~Permit() {
    if (p_) p_->free.fetch_add(1);
  }

  static std::optional<Permit> try_acquire(const std::shared_ptr<ConnectionPermits>& p) {
    std::size_t n = p->free.load();
    while (n > 0) {
      if (p->free.compare_exchange_weak(n, n - 1)) return Permit(p);
    }
    return std::nullopt;
  }

 private:
  std::shared_ptr<ConnectionPermits> p_;
};

}  // namespace

struct WsServer::Impl {
  std::uint16_t port = WS_PORT;
  std::shared_ptr<asio::ssl::context> tls;
  std::shared_ptr<RequestHandler> handler;
  WsServerOptions options;
};

std::string display(const WsServerError& e) {
  switch (e.kind) {
    case WsServerErrorKind::TlsConfig: return "TLS config: " + e.text;
    case WsServerErrorKind::Bind: return "bind " + e.address + " failed: " + e.os_error;
    case WsServerErrorKind::TlsHandshake: return "TLS handshake: " + e.text;
    case WsServerErrorKind::WebSocketHandshake: return "websocket handshake: " + e.text;
    case WsServerErrorKind::WebSocketProtocol: return "websocket protocol: " + e.text;
  }
  return "websocket server error";
}

std::uint16_t WsServer::port() const { return impl->port; }

Result<WsServer, WsServerError> WsServer::create(std::uint16_t port, const TlsMaterial& material,
                                                 std::shared_ptr<RequestHandler> handler,
                                                 WsServerOptions options) {
  auto tls_fail = [](std::string_view fallback) {
    auto text = core::take_openssl_error(core::OpenSslErrorPick::Newest).value_or(std::string(fallback));
    return fail(error_of(WsServerErrorKind::TlsConfig, std::move(text)));
  };
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  SSL_CTX* raw = ctx->native_handle();
  ERR_clear_error();
  if (SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(raw, TLS1_3_VERSION) != 1) {
    return tls_fail("protocol versions refused");
  }
  SSL_CTX_set_verify(raw, SSL_VERIFY_NONE, nullptr);
  // Resumption from an in-memory cache of 256 sessions.
  SSL_CTX_set_session_cache_mode(raw, SSL_SESS_CACHE_SERVER);
  SSL_CTX_sess_set_cache_size(raw, 256);
  static const unsigned char SID_CONTEXT[] = "ravlek-qes-ws";
  SSL_CTX_set_session_id_context(raw, SID_CONTEXT, sizeof SID_CONTEXT - 1);

  if (material.chain.empty()) return fail(error_of(WsServerErrorKind::TlsConfig, "no certificate"));
  for (std::size_t i = 0; i < material.chain.size(); ++i) {
    const unsigned char* p = material.chain[i].data();
    core::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(material.chain[i].size())));
    if (!cert) return tls_fail("certificate does not decode");
    const int r = i == 0 ? SSL_CTX_use_certificate(raw, cert.get()) : SSL_CTX_add1_chain_cert(raw, cert.get());
    if (r != 1) return tls_fail("certificate refused");
  }
  const unsigned char* kp = material.key.data();
  core::PkeyPtr key(d2i_AutoPrivateKey(nullptr, &kp, static_cast<long>(material.key.size())));
  if (!key) return tls_fail("private key does not decode");
  if (SSL_CTX_use_PrivateKey(raw, key.get()) != 1) return tls_fail("private key refused");
  if (SSL_CTX_check_private_key(raw) != 1) return tls_fail("private key does not match the certificate");

  WsServer s;
  s.impl = std::make_shared<Impl>();
  s.impl->port = port;
  s.impl->tls = std::move(ctx);
  s.impl->handler = std::move(handler);
  s.impl->options = std::move(options);
  return s;
}

namespace {

// ---------------------------------------------------------------------------
// The session: opening handshake with the origin check, then one request at
// a time until the connection ends.

// An unmasked server Close frame with a status code and a reason under 124
// bytes.
std::string close_frame(websocket::close_code code, std::string_view reason) {
  std::string f;
  f.push_back(static_cast<char>(0x88));
  f.push_back(static_cast<char>(2 + reason.size()));
  f.push_back(static_cast<char>((static_cast<unsigned>(code) >> 8) & 0xFF));
  f.push_back(static_cast<char>(static_cast<unsigned>(code) & 0xFF));
  f.append(reason);
  return f;
}

bool valid_upgrade(const http::request<http::string_body>& req) {
  return websocket::is_upgrade(req) && req[http::field::sec_websocket_version] == "13" &&
         !req[http::field::sec_websocket_key].empty();
}

asio::awaitable<Result<void, WsServerError>> run_ws_session(WsStream& ws, const std::string& peer,
                                                            RequestHandler& handler,
                                                            std::chrono::milliseconds handshake_timeout) {
  auto& tcp_layer = beast::get_lowest_layer(ws);
  tcp_layer.expires_after(handshake_timeout);

  beast::flat_buffer head;
  http::request_parser<http::string_body> parser;
  auto [rec, rn] = co_await http::async_read(ws.next_layer(), head, parser, as_tuple_awaitable);
  (void)rn;
  if (rec) {
    co_return fail(error_of(WsServerErrorKind::WebSocketHandshake, is_timeout(rec) ? "timed out" : rec.message()));
  }
  http::request<http::string_body> req = parser.release();

  std::string origin;
  if (valid_upgrade(req)) {
    std::optional<std::string_view> header;
    if (auto it = req.find(http::field::origin); it != req.end()) header = std::string_view(it->value());
    OriginDecision decision = ws_handshake_with_origin_check(header);
    if (!decision.accepted) {
      http::response<http::string_body> refusal{http::status::forbidden, req.version()};
      refusal.body() = std::string(ORIGIN_REFUSED_BODY);
      refusal.prepare_payload();
      auto [wec, wn] = co_await http::async_write(ws.next_layer(), refusal, as_tuple_awaitable);
      (void)wn;
      if (!wec) {
        // The refusal is complete: end our side at once instead of waiting
        // for a TLS close_notify that clients rarely send after a 403.
        beast::error_code sec;
        tcp_layer.socket().shutdown(tcp::socket::shutdown_send, sec);
      }
      co_return fail(error_of(WsServerErrorKind::WebSocketHandshake,
                              wec ? (is_timeout(wec) ? "timed out" : wec.message()) : "origin not allowed (HTTP 403)"));
    }
    origin = std::move(decision.origin);
  }

  ws.read_message_max(WS_MAX_MESSAGE_BYTES);
  ws.auto_fragment(false);
  ws.write_buffer_bytes(WS_WRITE_BUFFER_BYTES);
  ws.next_layer().arm();
  // An invalid upgrade request is answered and refused by Beast itself.
  auto [aec] = co_await ws.async_accept(req, as_tuple_awaitable);
  if (aec) {
    co_return fail(error_of(WsServerErrorKind::WebSocketHandshake, is_timeout(aec) ? "timed out" : aec.message()));
  }
  tcp_layer.expires_never();
  log::info(WS_TARGET, "WebSocket connection established from " + peer);

  beast::flat_buffer buffer;
  while (true) {
    buffer.clear();
    ws.next_layer().set_reading(true);
    auto [ec, n] = co_await ws.async_read(buffer, as_tuple_awaitable);
    ws.next_layer().set_reading(false);
    (void)n;
    if (ec == websocket::error::closed) co_return ok;
    if (ec) {
      log::warn(WS_TARGET, "receive error from " + peer + ": " + ec.message());
      co_return ok;
    }
    if (ws.got_binary()) {
      log::warn(WS_TARGET, "binary frame from " + peer + " \xE2\x80\x94 closing");
      // Beast's close waits for the page's Close; this Close frame goes out
      // on its own and the session ends (the connection task finishes TLS).
      const std::string frame = close_frame(websocket::close_code::unknown_data, "binary frames not supported");
      auto [fec, fn] = co_await asio::async_write(ws.next_layer(), asio::buffer(frame), as_tuple_awaitable);
      (void)fec;
      (void)fn;
      co_return fail(error_of(WsServerErrorKind::WebSocketProtocol, "binary frames not supported"));
    }
    Response reply = co_await handle_text_message(beast::buffers_to_string(buffer.data()), origin, handler);
    const std::string bytes = serialize_response(reply);
    ws.text(true);
    auto [wec, wn] = co_await ws.async_write(asio::buffer(bytes), as_tuple_awaitable);
    (void)wn;
    if (wec) {
      log::warn(WS_TARGET, "send error to " + peer + ": " + wec.message());
      co_return ok;
    }
  }
}

// ---------------------------------------------------------------------------
// The connection task: TLS handshake within its limit, then the session.

asio::awaitable<void> serve_tls_connection(tcp::socket socket, std::string peer,
                                           std::shared_ptr<asio::ssl::context> tls,
                                           std::shared_ptr<RequestHandler> handler, Permit permit,
                                           std::shared_ptr<const WsServer::Impl> server) {
  std::optional<Permit> held(std::move(permit));  // given back before the end is reported
  std::optional<WsServerError> failure;
  std::optional<WsStream> ws;
  ws.emplace(std::move(socket), *tls);
  beast::get_lowest_layer(*ws).expires_after(server->options.tls_handshake_timeout);
  auto [hec] = co_await ws->next_layer().next_layer().async_handshake(asio::ssl::stream_base::server,
                                                                     as_tuple_awaitable);
  if (hec) {
    failure = error_of(WsServerErrorKind::TlsHandshake, is_timeout(hec) ? "timed out" : hec.message());
  } else {
    auto session = co_await run_ws_session(*ws, peer, *handler, server->options.ws_handshake_timeout);
    if (!session) failure = std::move(session.error());
  }
  // After our Close 1003 the page may still answer with its Close and its
  // TLS close_notify, and gets ours for a clean end; that exchange is
  // bounded and holds no permit.
  const bool close_sent = failure && failure->kind == WsServerErrorKind::WebSocketProtocol;
  if (!close_sent) ws.reset();
  if (failure) log::warn(WS_TARGET, "connection from " + peer + " ended with: " + display(*failure));
  held.reset();
  if (server->options.on_connection_end) server->options.on_connection_end(peer, failure);
  if (close_sent) {
    auto& tls_layer = ws->next_layer().next_layer();
    beast::get_lowest_layer(*ws).expires_after(CLOSE_NOTIFY_LIMIT);
    // What the page still sends is dropped; its close_notify reads as the end.
    std::array<char, 512> scratch{};
    for (;;) {
      auto [rec, rn] = co_await tls_layer.async_read_some(asio::buffer(scratch), as_tuple_awaitable);
      (void)rn;
      if (!rec) continue;
      if (rec == asio::error::eof) {
        auto [sec] = co_await tls_layer.async_shutdown(as_tuple_awaitable);
        (void)sec;
      }
      break;
    }
  }
}

}  // namespace

asio::awaitable<Result<void, WsServerError>> run_ws_server(WsServer server) {
  auto ex = co_await asio::this_coro::executor;
  const tcp::endpoint addr(asio::ip::make_address_v4("127.0.0.1"), server.impl->port);
  const std::string addr_text = "127.0.0.1:" + std::to_string(server.impl->port);
  auto bind_fail = [&](const beast::error_code& ec) {
    return fail(WsServerError{WsServerErrorKind::Bind, {}, addr_text, os_error_text(ec)});
  };

  tcp::acceptor acceptor(ex);
  beast::error_code ec;
  acceptor.open(addr.protocol(), ec);
  if (ec) co_return bind_fail(ec);
  // Linux's SO_REUSEADDR lets a restart bind past TIME_WAIT; a second live
  // listener on the address is still refused.
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) co_return bind_fail(ec);
  acceptor.bind(addr, ec);
  if (ec) co_return bind_fail(ec);
  acceptor.listen(LISTEN_BACKLOG, ec);
  if (ec) co_return bind_fail(ec);
  const std::uint16_t bound_port = acceptor.local_endpoint(ec).port();
  log::info(WS_TARGET, "listening on wss://127.0.0.1:" + std::to_string(bound_port));
  if (server.impl->options.on_listening) server.impl->options.on_listening(bound_port);

  auto permits = std::make_shared<ConnectionPermits>();
  asio::steady_timer backoff(ex);
  while (true) {
    auto [aec, socket] = co_await acceptor.async_accept(asio::make_strand(ex), as_tuple_awaitable);
    if (aec) {
      log::warn(WS_TARGET, "accept error (continuing): " + os_error_text(aec));
      backoff.expires_after(std::chrono::milliseconds(ACCEPT_ERROR_BACKOFF_MS));
      co_await backoff.async_wait(as_tuple_awaitable);
      continue;
    }
    beast::error_code pec;
    const tcp::endpoint peer_ep = socket.remote_endpoint(pec);
    const std::string peer = pec ? std::string("unknown peer") : peer_text(peer_ep);
    auto permit = Permit::try_acquire(permits);
    if (!permit) {
      log::warn(WS_TARGET, "connection limit (" + std::to_string(MAX_CONNECTIONS) + ") reached, dropped " + peer);
      socket.close(pec);
      continue;
    }
    // Every answer is a small write the page waits for (handshake flights,
    // the upgrade answer, replies, the Close and close_notify); with Nagle's
    // algorithm a second small write waits for the page's delayed ACK (40 ms).
    socket.set_option(tcp::no_delay(true), pec);
    auto sock_ex = socket.get_executor();
    asio::co_spawn(sock_ex,
                   serve_tls_connection(std::move(socket), peer, server.impl->tls, server.impl->handler,
                                        std::move(*permit), server.impl),
                   asio::detached);
  }
}

// ---------------------------------------------------------------------------

struct WsServerRuntime::State {
  asio::io_context ioc;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;
  std::size_t thread_count = 4;
};

WsServerRuntime::WsServerRuntime(std::size_t threads) : state_(std::make_unique<State>()) {
  state_->thread_count = threads == 0 ? 1 : threads;
}

WsServerRuntime::~WsServerRuntime() { stop(); }

Result<std::uint16_t, WsServerError> WsServerRuntime::start(WsServer server) {
  auto bound = std::make_shared<std::promise<Result<std::uint16_t, WsServerError>>>();
  auto settled = std::make_shared<std::atomic<bool>>(false);
  auto previous = server.impl->options.on_listening;
  server.impl->options.on_listening = [bound, settled, previous](std::uint16_t port) {
    if (previous) previous(port);
    if (!settled->exchange(true)) bound->set_value(port);
  };
  auto future = bound->get_future();
  state_->work.emplace(state_->ioc.get_executor());
  asio::co_spawn(state_->ioc, run_ws_server(std::move(server)),
                 [bound, settled](std::exception_ptr e, Result<void, WsServerError> r) {
                   if (!r) log::error("ravlek_qes_bridge", "WebSocket server stopped: " + display(r.error()));
                   if (settled->exchange(true)) return;
                   if (e || r) {
                     bound->set_value(fail(error_of(WsServerErrorKind::Bind, "server task ended")));
                   } else {
                     bound->set_value(fail(r.error()));
                   }
                 });
  for (std::size_t i = 0; i < state_->thread_count; ++i) {
    state_->threads.emplace_back([this] { state_->ioc.run(); });
  }
  return future.get();
}

void WsServerRuntime::stop() {
  if (!state_) return;
  state_->work.reset();
  state_->ioc.stop();
  for (auto& t : state_->threads) {
    if (t.joinable()) t.join();
  }
  state_->threads.clear();
}

}  // namespace ravlek::bridge
