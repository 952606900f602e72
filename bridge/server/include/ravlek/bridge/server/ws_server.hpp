#pragma once
// The secure WebSocket endpoint on 127.0.0.1: listener, connection limit,
// TLS handshake and the WebSocket session of each connection. Beast stays
// inside ws_server.cpp; this header needs Asio's awaitable only.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "ravlek/bridge/server/frame_header_watch.hpp"
#include "ravlek/bridge/server/request_handler.hpp"
#include "ravlek/bridge/server/tls_cert.hpp"
#include "ravlek/result.hpp"

namespace ravlek::bridge {

inline constexpr std::uint16_t WS_PORT = 8765;
inline constexpr int LISTEN_BACKLOG = 128;
inline constexpr std::size_t MAX_CONNECTIONS = 64;
inline constexpr int ACCEPT_ERROR_BACKOFF_MS = 50;
inline constexpr int TLS_HANDSHAKE_TIMEOUT_SECS = 10;
inline constexpr int WS_HANDSHAKE_TIMEOUT_SECS = 10;

inline constexpr std::size_t WS_MAX_MESSAGE_BYTES = 65536;
inline constexpr std::size_t WS_WRITE_BUFFER_BYTES = 131072;

enum class WsServerErrorKind : std::uint8_t {
  TlsConfig = 0,
  Bind = 1,
  TlsHandshake = 2,
  WebSocketHandshake = 3,
  WebSocketProtocol = 4,
};

struct WsServerError {
  WsServerErrorKind kind = WsServerErrorKind::TlsConfig;
  std::string text;     // every variant but Bind
  std::string address;  // Bind: "127.0.0.1:8765"
  std::string os_error; // Bind: "Address already in use (os error 98)"
};

// "TLS config: {}", "bind {} failed: {}", "TLS handshake: {}",
// "websocket handshake: {}", "websocket protocol: {}".
std::string display(const WsServerError& e);

// What tests may change; production keeps the defaults.
struct WsServerOptions {
  std::chrono::milliseconds tls_handshake_timeout{TLS_HANDSHAKE_TIMEOUT_SECS * 1000};
  std::chrono::milliseconds ws_handshake_timeout{WS_HANDSHAKE_TIMEOUT_SECS * 1000};
  // Called once the listener is bound, with the bound port (tests pass port 0).
  std::function<void(std::uint16_t)> on_listening;
  // Called when a connection task ends: the peer and its error, if any.
  std::function<void(const std::string& peer, const std::optional<WsServerError>& error)> on_connection_end;
};

class WsServer {
 public:
  // Builds the shared TLS configuration (TLS 1.2 and 1.3, no client
  // certificates, the chain in file order with its key). TlsConfig when the
  // TLS layer refuses the chain or the key.
  static Result<WsServer, WsServerError> create(std::uint16_t port, const TlsMaterial& material,
                                                std::shared_ptr<RequestHandler> handler,
                                                WsServerOptions options = {});

  std::uint16_t port() const;

  struct Impl;
  std::shared_ptr<Impl> impl;
};

// Binds 127.0.0.1 and accepts for the life of the process. Returns only
// when binding or listening fails (Bind). Start it on a multi-threaded
// io_context: each connection runs on a strand of its own.
boost::asio::awaitable<Result<void, WsServerError>> run_ws_server(WsServer server);

// A server on threads of its own (the test harness and tests): start()
// returns once the listener is bound (its port) or binding failed.
class WsServerRuntime {
 public:
  explicit WsServerRuntime(std::size_t threads = 4);
  ~WsServerRuntime();
  WsServerRuntime(const WsServerRuntime&) = delete;
  WsServerRuntime& operator=(const WsServerRuntime&) = delete;

  Result<std::uint16_t, WsServerError> start(WsServer server);
  // Stops the threads; open connections are dropped.
  void stop();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace ravlek::bridge
