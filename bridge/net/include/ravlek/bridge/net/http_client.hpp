#pragma once
// The one HTTP client of the desktop role (libcurl), for the helper
// certificate download, the updater and the system check's probes. Each call
// is one request on a handle of its own (no connection reuse, no cookies),
// blocking its thread for at most the request's time-out.
//
// Fixed for every request: the system CA store, no proxy (the environment's
// proxy variables are ignored), no signals, https only unless the request
// allows plain http, redirects only when the request allows them (then
// https only, at most its count), a cap on the body, and a time-out for the
// whole request (name lookup, connection, TLS, head and body).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ravlek/result.hpp"

namespace ravlek::net {

enum class HttpMethod : std::uint8_t { Get = 0, Head = 1 };

struct HttpHeader {
  std::string name;
  std::string value;
};

// Addresses that stand for `host` on `port` in place of a name lookup
// (IPv4 as written, IPv6 without brackets), tried in this order.
struct PinnedHost {
  std::string host;
  std::uint16_t port = 443;
  std::vector<std::string> addresses;
};

// A download ends as "too slow" when it moves fewer than `bytes_per_sec`
// for `seconds` in a row.
struct LowSpeedLimit {
  long bytes_per_sec = 1024;
  long seconds = 60;
};

// Receives the body piece by piece in place of HttpResponse::body; false
// ends the request (HttpErrorKind::Aborted). The body cap still applies.
using BodySink = std::function<bool(std::string_view piece)>;

struct HttpRequest {
  HttpMethod method = HttpMethod::Get;
  std::string url;
  // Sent in this order. An empty value is sent as an empty header ("Name:"
  // with nothing after it); names and values with CR, LF or NUL are refused.
  std::vector<HttpHeader> headers;
  std::vector<PinnedHost> pinned;
  std::string user_agent;  // none sent when empty
  std::size_t max_body_bytes = 1024 * 1024;
  std::chrono::milliseconds timeout{15000};
  // 0: a 3xx is the answer. More: follows up to this many, https only.
  unsigned max_redirects = 0;
  bool allow_http = false;
  // Ends the request at the first body byte and answers with the status and
  // headers (the body holds what came with that first piece): for a page
  // whose body never ends.
  bool stop_after_first_body_byte = false;
  std::optional<LowSpeedLimit> low_speed;
  BodySink body_sink;
};

struct HttpResponse {
  int status = 0;
  // The final answer's headers, in their order, duplicates kept; values
  // without the surrounding blanks and line end.
  std::vector<HttpHeader> headers;
  std::string body;           // empty when a sink took it
  std::string effective_url;  // after redirects
  unsigned redirects = 0;

  // The first value of header `name`, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

enum class HttpErrorKind : std::uint8_t {
  Resolve = 0,          // the host name did not resolve
  Connect = 1,          // no connection (refused, unreachable)
  Tls = 2,              // handshake or certificate verification failed
  Timeout = 3,          // the whole request took longer than its time-out
  TooSlow = 4,          // below the low-speed limit for its whole period
  TooLarge = 5,         // the body passed its cap
  RedirectRefused = 6,  // a redirect the request does not allow (count, scheme)
  BadRequest = 7,       // the URL, its scheme or a header was refused before sending
  Aborted = 8,          // the body sink asked to stop
  Other = 9,
};

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::Other;
  int curl_code = 0;     // libcurl's CURLcode (0 when refused before libcurl ran)
  std::string message;   // libcurl's description, or ours for the cases it has none
};

// The message ("Could not resolve host: api.ravlek.example").
std::string display(const HttpError& e);
// "resolve", "connect", "tls", "timeout", "too slow", "too large",
// "redirect refused", "bad request", "aborted", "other".
std::string_view kind_name(HttpErrorKind k);
// The kind of a libcurl result code, as the client maps it.
HttpErrorKind kind_of_curl_code(int curl_code);

Result<HttpResponse, HttpError> http_request(const HttpRequest& request);

}  // namespace ravlek::net
