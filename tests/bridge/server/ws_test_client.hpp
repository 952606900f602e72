#pragma once
// A real wss client for tests and benchmarks (Beast over OpenSSL), behind a
// plain interface so that only ws_test_client.cpp pays Beast's compile time.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ravlek/result.hpp"

namespace ravlek::test {

struct WsClientOptions {
  std::optional<std::string> origin = std::string("https://app.ravlek.example");
  int tls_min_version = 0;  // TLS1_1_VERSION, TLS1_2_VERSION, ...; 0: OpenSSL's default
  int tls_max_version = 0;
  std::chrono::milliseconds timeout{5000};
  std::string host = "127.0.0.1";
};

struct HandshakeResult {
  bool upgraded = false;
  int status = 0;     // the HTTP status of a refused upgrade
  std::string body;   // its body
  std::string error;  // the failure text otherwise
};

class WsClient {
 public:
  WsClient();
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // TCP, TLS and the WebSocket opening handshake.
  HandshakeResult connect(std::uint16_t port, const WsClientOptions& options = {});
  // TCP and TLS only; empty on success, else the error text.
  std::string connect_tls_only(std::uint16_t port, const WsClientOptions& options = {});
  // Writes raw bytes over the TLS connection (of connect_tls_only, or under
  // the WebSocket of connect).
  bool write_tls_raw(std::string_view bytes);
  // Reads raw bytes over the TLS connection until the server ends it (ended)
  // or `limit` passes; this side neither answers nor closes meanwhile.
  struct RawRead {
    std::string bytes;
    bool ended = false;
  };
  RawRead read_tls_raw(std::chrono::milliseconds limit);

  bool send_text(std::string_view text);   // one unfragmented frame
  bool send_binary(std::string_view data);
  bool send_fragments(const std::vector<std::string>& parts);  // one text message
  bool send_ping();

  // The next message. Error texts: "closed <code>" when the server closed
  // with a Close frame, "timed out", or the transport's error text.
  Result<std::string, std::string> read();
  int pongs_seen() const;
  // Sends a Close and waits for the server's.
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A plain TCP connection that sends `bytes` and waits for the server to
// close it: elapsed time, and how many bytes the server wrote first.
struct RawOutcome {
  bool closed_by_server = false;
  std::size_t bytes_read = 0;
  std::chrono::milliseconds elapsed{0};
};
RawOutcome raw_tcp_until_closed(std::uint16_t port, std::string_view bytes, std::chrono::milliseconds limit,
                                std::string host = "127.0.0.1");

}  // namespace ravlek::test
