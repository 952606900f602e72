/*
 * Drives a wss connection synchronously over Beast's asynchronous calls, because the deadline of a
 * tcp_stream acts only on asynchronous operations. Most methods hand a starter to Impl::run, which
 * arms the deadline, starts one operation and runs the io_context until it completes.
 * connect_tls_only builds a new stream and must succeed before raw reads or writes; connect adds
 * the WebSocket handshake, which the message methods need. The stream, the time-out and the pong
 * count live in Impl and carry over between calls. raw_tcp_until_closed shares none of this and
 * uses its own context and socket.
 */
#include "ws_test_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/ssl.h>

namespace ravlek::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct WsClient::Impl {
  asio::io_context ioc;
  asio::ssl::context ssl{asio::ssl::context::tls_client};
  // Null until connect_tls_only builds it, and run dereferences it unchecked. Declared after ioc
  // and ssl so that it is destroyed before them.
  std::unique_ptr<websocket::stream<beast::ssl_stream<beast::tcp_stream>>> ws;
  std::chrono::milliseconds timeout{5000};
  // Counts over the life of the client; a new connect does not reset it.
  int pongs = 0;

  // Runs one asynchronous operation to its end, bounded by the time-out.
  template <class Start>
  beast::error_code run(Start&& start) {
    beast::error_code result;
    bool done = false;
    // Armed afresh for each operation, so the time-out bounds one step and not a whole connect.
    beast::get_lowest_layer(*ws).expires_after(timeout);
    // The handler writes to locals by reference, which works because run stays in this frame until
    // ioc.run returns. The trailing pack swallows extras such as byte counts.
    start([&](beast::error_code ec, auto&&...) {
      result = ec;
      done = true;
    });
    // A context that ran out of work stays stopped, and run would return at once without this
    // restart.
    ioc.restart();
    ioc.run();
    if (!done) return asio::error::timed_out;
    return result;
  }
};

WsClient::WsClient() : impl_(std::make_unique<Impl>()) {}
// Defined here, where Impl is complete, as the unique_ptr needs for deletion.
WsClient::~WsClient() = default;

namespace {

std::string error_text(const beast::error_code& ec) {
  if (ec == beast::error::timeout) return "timed out";
  return ec.message();
}

}  // namespace

std::string WsClient::connect_tls_only(std::uint16_t port, const WsClientOptions& o) {
  auto& i = *impl_;
  i.timeout = o.timeout;
  // The context settings come before the stream is made, since an SSL object takes them over from
  // its context at creation.
  SSL_CTX* raw = i.ssl.native_handle();
  // For example TLS1_1_VERSION lowers the level, while 0 keeps OpenSSL's defaults.
  if (o.tls_min_version != 0 && o.tls_min_version < TLS1_2_VERSION) {
    // OpenSSL 3 refuses old versions below security level 1 on its own side.
    SSL_CTX_set_security_level(raw, 0);
    SSL_CTX_set_cipher_list(raw, "DEFAULT:@SECLEVEL=0");
  }
  if (o.tls_min_version) SSL_CTX_set_min_proto_version(raw, o.tls_min_version);
  if (o.tls_max_version) SSL_CTX_set_max_proto_version(raw, o.tls_max_version);
  // The server's certificate is not checked, so a successful handshake says nothing about its
  // chain or name.
  i.ssl.set_verify_mode(asio::ssl::verify_none);
  i.ws = std::make_unique<websocket::stream<beast::ssl_stream<beast::tcp_stream>>>(i.ioc, i.ssl);
  i.ws->control_callback([&i](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::pong) ++i.pongs;
  });
  // make_address takes a numeric address only; a host name such as "localhost" makes it throw.
  const tcp::endpoint ep(asio::ip::make_address(o.host), port);
  auto ec = i.run([&](auto h) { beast::get_lowest_layer(*i.ws).async_connect(ep, h); });
  if (ec) return error_text(ec);
  // The name travels in the ClientHello, so it must be set before the handshake. It stays
  // "localhost" whatever o.host is.
  SSL_set_tlsext_host_name(i.ws->next_layer().native_handle(), "localhost");
  ec = i.run([&](auto h) { i.ws->next_layer().async_handshake(asio::ssl::stream_base::client, h); });
  if (ec) return error_text(ec);
  return {};
}

bool WsClient::write_tls_raw(std::string_view bytes) {
  auto& i = *impl_;
  // Writing to the layer below the WebSocket sends the bytes without a frame header or mask.
  return !i.run([&](auto h) { asio::async_write(i.ws->next_layer(), asio::buffer(bytes.data(), bytes.size()), h); });
}

// Loops by itself instead of through run because it needs the byte count of each read. Every pass
// gets only the time left until the common end, so a slow trickle of data cannot extend the limit.
// When the limit strikes during a read, Beast closes the socket, and the connection is of no
// further use.
WsClient::RawRead WsClient::read_tls_raw(std::chrono::milliseconds limit) {
  auto& i = *impl_;
  RawRead out;
  const auto saved = i.timeout;
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    i.timeout = left;
    char buf[4096];
    std::size_t got = 0;
    beast::error_code ec;
    bool done = false;
    beast::get_lowest_layer(*i.ws).expires_after(left);
    i.ws->next_layer().async_read_some(asio::buffer(buf), [&](beast::error_code e, std::size_t n) {
      ec = e;
      got = n;
      done = true;
    });
    i.ioc.restart();
    i.ioc.run();
    // Appended before the error is looked at, so bytes that came with it are kept.
    out.bytes.append(buf, got);
    if (!done || ec == beast::error::timeout) break;
    // Any error but the time-out counts as an end, a reset as well as an orderly shutdown.
    if (ec) {
      out.ended = true;
      break;
    }
  }
  i.timeout = saved;
  return out;
}

HandshakeResult WsClient::connect(std::uint16_t port, const WsClientOptions& o) {
  HandshakeResult r;
  r.error = connect_tls_only(port, o);
  if (!r.error.empty()) return r;
  auto& i = *impl_;
  // The decorator runs later, while the request is built, so it holds its own copy of the origin.
  // Without an origin no such header is sent.
  i.ws->set_option(websocket::stream_base::decorator([origin = o.origin](websocket::request_type& req) {
    if (origin) req.set(http::field::origin, *origin);
  }));
  // Keeps Beast from splitting a large write into several frames.
  i.ws->auto_fragment(false);
  i.ws->read_message_max(16 * 1024 * 1024);
  websocket::response_type res;
  auto ec = i.run([&](auto h) { i.ws->async_handshake(res, "127.0.0.1:" + std::to_string(port), "/", h); });
  // Taken before the error check, because a refused upgrade is itself reported as an error.
  r.status = static_cast<int>(res.result_int());
  if (ec) {
    r.error = error_text(ec);
    r.body = res.body();
    return r;
  }
  r.upgraded = true;
  return r;
}

bool WsClient::send_text(std::string_view text) {
  auto& i = *impl_;
  // The opcode setting sticks to the stream, so each send method sets its own.
  i.ws->text(true);
  return !i.run([&](auto h) { i.ws->async_write(asio::buffer(text.data(), text.size()), h); });
}

bool WsClient::send_binary(std::string_view data) {
  auto& i = *impl_;
  i.ws->binary(true);
  return !i.run([&](auto h) { i.ws->async_write(asio::buffer(data.data(), data.size()), h); });
}

bool WsClient::send_fragments(const std::vector<std::string>& parts) {
  auto& i = *impl_;
  i.ws->text(true);
  for (std::size_t k = 0; k < parts.size(); ++k) {
    // With three parts fin is false, false, true. An empty list sends nothing and still returns
    // true.
    const bool fin = k + 1 == parts.size();
    if (i.run([&](auto h) { i.ws->async_write_some(fin, asio::buffer(parts[k]), h); })) return false;
  }
  return true;
}

bool WsClient::send_ping() {
  auto& i = *impl_;
  // Success means only that the ping was written. The pong is counted when a later read processes
  // it.
  return !i.run([&](auto h) { i.ws->async_ping({}, h); });
}

Result<std::string, std::string> WsClient::read() {
  auto& i = *impl_;
  beast::flat_buffer buf;
  auto ec = i.run([&](auto h) { i.ws->async_read(buf, h); });
  // A normal close gives "closed 1000".
  if (ec == websocket::error::closed) return fail("closed " + std::to_string(i.ws->reason().code));
  if (ec) return fail(error_text(ec));
  return beast::buffers_to_string(buf.data());
}

int WsClient::pongs_seen() const { return impl_->pongs; }

void WsClient::close() {
  auto& i = *impl_;
  // After connect_tls_only alone the WebSocket is not open, so nothing is sent.
  if (!i.ws || !i.ws->is_open()) return;
  (void)i.run([&](auto h) { i.ws->async_close(websocket::close_code::normal, h); });
}

RawOutcome raw_tcp_until_closed(std::uint16_t port, std::string_view bytes, std::chrono::milliseconds limit,
                                std::string host) {
  asio::io_context ioc;
  beast::tcp_stream s(ioc);
  RawOutcome out;
  const auto start = std::chrono::steady_clock::now();
  // Set once, so connect, write and all reads share this one deadline.
  s.expires_after(limit);
  beast::error_code ec;
  s.async_connect(tcp::endpoint(asio::ip::make_address(host), port), [&](beast::error_code e) { ec = e; });
  ioc.run();
  // A failed connect returns the defaults: not closed by the server, no bytes, zero elapsed.
  if (ec) return out;
  if (!bytes.empty()) {
    ioc.restart();
    asio::async_write(s, asio::buffer(bytes.data(), bytes.size()), [&](beast::error_code e, std::size_t) { ec = e; });
    ioc.run();
  }
  std::vector<char> buf(65536);
  while (true) {
    ioc.restart();
    std::size_t n = 0;
    s.async_read_some(asio::buffer(buf), [&](beast::error_code e, std::size_t k) {
      ec = e;
      n = k;
    });
    ioc.run();
    out.bytes_read += n;
    if (ec) break;
  }
  // The loop ends only on an error, and each one except the time-out, such as end of file or a
  // reset, counts as a close.
  out.closed_by_server = ec != beast::error::timeout;
  out.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  return out;
}

}  // namespace ravlek::test
