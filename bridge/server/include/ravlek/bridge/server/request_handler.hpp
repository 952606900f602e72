#pragma once
// The seam between the WebSocket session and everything that touches a
// token, a window or the audit log. The session holds one shared
// RequestHandler and calls only these operations.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ravlek/bridge/server/messages.hpp"
#include "ravlek/result.hpp"

namespace ravlek::bridge {

template <class T>
using HandlerResult = boost::asio::awaitable<Result<T, HandlerError>>;

class RequestHandler {
 public:
  virtual ~RequestHandler() = default;

  // Every qualified certificate of every token.
  virtual HandlerResult<std::vector<CertEntry>> list_certs() = 0;
  // Logs in with the PIN the user types; answers the certificate.
  virtual HandlerResult<CertEntry> verify_pin(std::string cert_thumbprint) = 0;
  // The certificate the user picks among the allowed ones.
  virtual HandlerResult<CertEntry> pick_cert(std::vector<std::string> allowed,
                                             std::optional<SignerFilter> filter) = 0;
  // The signature over the digest, made with the named certificate's key.
  virtual HandlerResult<std::vector<std::uint8_t>> sign(Digest digest, std::string cert_thumbprint,
                                                        std::optional<SignerFilter> filter,
                                                        std::vector<std::string> allowed) = 0;
  // Logs and audits a refused action; synchronous.
  virtual void deny_origin_action(std::string_view origin, std::string_view action) = 0;
  // The program's version text ("0.3.13").
  virtual std::string_view version() const = 0;
};

// The version text of this build.
std::string_view app_version();

}  // namespace ravlek::bridge
