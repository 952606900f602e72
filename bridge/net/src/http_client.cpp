/*
 * Performs one blocking HTTP GET or HEAD through libcurl and reports either the final answer or a
 * classified error. http_request checks the time-out, URL scheme and headers before it creates a
 * handle, then sets the options and runs the transfer. During the transfer on_header and on_body
 * fill a Transfer on the caller's stack, and the flags there record why on_body stopped it.
 * Afterwards those flags, the libcurl code and the last status together decide between an
 * HttpResponse and an HttpError. No handle is kept between calls; the one-time global libcurl
 * initialisation is the shared state.
 */
#include "ravlek/bridge/net/http_client.hpp"
#include "ravlek/core/base/text.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

namespace ravlek::net {

namespace {

// libcurl's own text for a transfer stopped by CURLOPT_LOW_SPEED_*: both that
// and the whole-request time-out come back as CURLE_OPERATION_TIMEDOUT.
constexpr std::string_view kTooSlowPrefix = "Operation too slow";

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;
using Url = std::unique_ptr<CURLU, UrlDeleter>;

// call_once makes concurrent first requests wait until the initialisation has finished, so no
// thread creates a handle halfway through it.
void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which a plain char above 0x7F can have.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The explicit length 3 keeps the NUL in the search set; built from the bare literal, the view
// would end before it.
bool has_line_break_or_nul(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos; }

HttpError refused(std::string message) { return HttpError{HttpErrorKind::BadRequest, 0, std::move(message)}; }

// What the callbacks collect during one transfer.
struct Transfer {
  const HttpRequest* request = nullptr;
  std::vector<HttpHeader> headers;
  std::string body;
  // Counts body bytes even when a sink takes them and body stays empty, so the cap holds in both
  // modes.
  std::size_t received = 0;
  // This flag and the next two tell apart the reasons for on_body returning 0, which libcurl
  // reports alike as CURLE_WRITE_ERROR.
  bool stopped_at_first_byte = false;
  bool too_large = false;
  bool aborted = false;
};

// Receives one header line per call and returns the full length, so it never stops a transfer.
// "Content-Type: text/html\r\n" is stored as "Content-Type" and "text/html"; repeated names stay
// separate entries in arrival order. The blank line that ends the headers has no colon and is
// ignored.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    t->headers.clear();  // a new answer: a redirect or an interim one came before
  } else if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
    if (!t->headers.empty()) {  // an obsolete folded line continues the last header
      auto& v = t->headers.back().value;
      v += ' ';
      v += core::trim(line, " \t\r\n");
    }
  } else if (auto colon = line.find(':'); colon != line.npos) {
    t->headers.push_back({std::string(core::trim(line.substr(0, colon), " \t\r\n")),
                          std::string(core::trim(line.substr(colon + 1), " \t\r\n"))});
  }
  return n;
}

// Takes the body in chunks, and the cap is tested before a chunk is delivered. With a cap of 10
// and two chunks of 6 bytes, the first is delivered, the second brings received to 12 and is
// dropped whole. A sink may therefore already have seen data from a request that ends as TooLarge.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  const HttpRequest& r = *t->request;
  if (r.stop_after_first_body_byte) {
    // Keeps what fits of the first chunk, possibly more than one byte; the sink is not called in
    // this mode.
    t->body.assign(data, std::min(n, r.max_body_bytes));
    t->stopped_at_first_byte = true;
    return 0;  // not what was handed over: libcurl ends the transfer
  }
  t->received += n;
  if (t->received > r.max_body_bytes) {
    t->too_large = true;
    return 0;
  }
  if (r.body_sink) {
    if (!r.body_sink(std::string_view(data, n))) {
      t->aborted = true;
      return 0;
    }
  } else {
    t->body.append(data, n);
  }
  return n;
}

// Builds the text CURLOPT_RESOLVE expects. Port 443 with one IPv4 and one IPv6 address gives
// "host:443:v4,[v6]"; the brackets keep the colons of an IPv6 address apart from the separators.
std::string resolve_entry(const PinnedHost& p) {
  std::string entry = p.host + ":" + std::to_string(p.port) + ":";
  for (std::size_t i = 0; i < p.addresses.size(); ++i) {
    if (i) entry += ',';
    const std::string& a = p.addresses[i];
    entry += a.find(':') != a.npos ? "[" + a + "]" : a;
  }
  return entry;
}

// The URL's scheme, or the refusal. Checked before libcurl runs, so that a
// refused scheme never opens a connection.
Result<void, HttpError> check_url(const HttpRequest& r) {
  Url u(curl_url());
  if (!u) return fail(HttpError{HttpErrorKind::Other, 0, "out of memory"});
  // Flags 0 let libcurl guess no scheme, so a URL written without one is refused here.
  if (curl_url_set(u.get(), CURLUPART_URL, r.url.c_str(), 0) != CURLUE_OK)
    return fail(refused("URL not parsable: " + r.url));
  char* scheme = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK || !scheme)
    return fail(refused("URL without scheme: " + r.url));
  const std::string s = lower(scheme);
  // The scheme text was allocated by libcurl and must go back through curl_free; s already holds a
  // copy.
  curl_free(scheme);
  if (s == "https" || (s == "http" && r.allow_http)) return ok;
  return fail(refused("scheme " + s + " not allowed: " + r.url));
}

// Yields a null list when the request has no headers, which is a success. One bad header refuses
// the whole request: a line break would start another header line, and a NUL would cut the text
// short at c_str().
Result<Slist, HttpError> header_list(const HttpRequest& r) {
  Slist list;
  for (const auto& h : r.headers) {
    if (h.name.empty() || h.name.find_first_of(": \t") != h.name.npos || has_line_break_or_nul(h.name))
      return fail(refused("header name refused: " + h.name));
    if (has_line_break_or_nul(h.value)) return fail(refused("header value refused for " + h.name));
    // libcurl drops a header written "Name:" (that form removes one of its
    // own); "Name;" is its form for a header sent with an empty value.
    const std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    // On failure the append returns null and leaves the old list intact, still owned by list and
    // freed on return.
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (!next) return fail(HttpError{HttpErrorKind::Other, 0, "out of memory"});
    (void)list.release();
    // The append returns the head, which is the same pointer as before once the list has an entry.
    // Without the release above, reset would free the list it is about to own.
    list.reset(next);
  }
  return list;
}

}  // namespace

// Ignores case and returns the first match when a name is repeated. A header sent with an empty
// value gives an empty string, not nullopt.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
  const std::string wanted = lower(name);
  for (const auto& h : headers)
    if (lower(h.name) == wanted) return h.value;
  return std::nullopt;
}

std::string display(const HttpError& e) { return e.message; }

std::string_view kind_name(HttpErrorKind k) {
  switch (k) {
    case HttpErrorKind::Resolve: return "resolve";
    case HttpErrorKind::Connect: return "connect";
    case HttpErrorKind::Tls: return "tls";
    case HttpErrorKind::Timeout: return "timeout";
    case HttpErrorKind::TooSlow: return "too slow";
    case HttpErrorKind::TooLarge: return "too large";
    case HttpErrorKind::RedirectRefused: return "redirect refused";
    case HttpErrorKind::BadRequest: return "bad request";
    case HttpErrorKind::Aborted: return "aborted";
    case HttpErrorKind::Other: return "other";
  }
  return "other";
}

// Judges by the code alone, so it never yields TooSlow, and a write error stopped by on_body comes
// out as Other. http_request refines both afterwards.
HttpErrorKind kind_of_curl_code(int curl_code) {
  switch (static_cast<CURLcode>(curl_code)) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return HttpErrorKind::Resolve;
    case CURLE_COULDNT_CONNECT:
      return HttpErrorKind::Connect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
      return HttpErrorKind::Tls;
    case CURLE_OPERATION_TIMEDOUT:
      return HttpErrorKind::Timeout;
    case CURLE_FILESIZE_EXCEEDED:
      return HttpErrorKind::TooLarge;
    case CURLE_TOO_MANY_REDIRECTS:
      return HttpErrorKind::RedirectRefused;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return HttpErrorKind::BadRequest;
    case CURLE_ABORTED_BY_CALLBACK:
      return HttpErrorKind::Aborted;
    default:
      return HttpErrorKind::Other;
  }
}

// Any status counts as success once the transfer completes, so a 404 arrives as an HttpResponse
// and callers must check status. With a body_sink the returned body is empty, unless
// stop_after_first_body_byte is set.
Result<HttpResponse, HttpError> http_request(const HttpRequest& r) {
  if (r.timeout.count() <= 0)  // libcurl reads 0 as "no time-out at all"
    return fail(HttpError{HttpErrorKind::Timeout, 0, "no time left for the request"});
  if (auto u = check_url(r); !u) return fail(std::move(u.error()));
  auto headers = header_list(r);
  if (!headers) return fail(std::move(headers.error()));
  Slist resolve;
  for (const auto& p : r.pinned) {
    curl_slist* next = curl_slist_append(resolve.get(), resolve_entry(p).c_str());
    if (!next) return fail(HttpError{HttpErrorKind::Other, 0, "out of memory"});
    (void)resolve.release();
    resolve.reset(next);
  }

  global_init_once();
  Easy h(curl_easy_init());
  if (!h) return fail(HttpError{HttpErrorKind::Other, 0, "libcurl handle not created"});
  CURL* c = h.get();
  char errbuf[CURL_ERROR_SIZE] = {0};
  Transfer t;
  t.request = &r;

  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, r.allow_http ? "http,https" : "https");
  // Stricter than the line above: even with allow_http, a redirect to plain http fails, and is
  // reported below as RedirectRefused.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  // With max_redirects 0 a 3xx answer is not followed and is returned as an ordinary response.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, r.max_redirects > 0 ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, static_cast<long>(r.max_redirects));
  // Limits the whole transfer, redirects included, not each hop.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(r.timeout.count()));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 requires the certificate to match the host name, in addition to the chain check
  // above.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  // libcurl refuses an announced length over the cap before the body; a
  // request that never reads the body must not fail on it.
  if (r.method == HttpMethod::Get && !r.stop_after_first_body_byte)
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(r.max_body_bytes));
  if (r.method == HttpMethod::Head) {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  // libcurl does not copy this list or the resolve list; both must live until curl_easy_perform
  // returns.
  if (headers->get()) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers->get());
  if (resolve) curl_easy_setopt(c, CURLOPT_RESOLVE, resolve.get());
  if (!r.user_agent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, r.user_agent.c_str());
  if (r.low_speed) {
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, r.low_speed->bytes_per_sec);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, r.low_speed->seconds);
  }
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);

  const CURLcode rc = curl_easy_perform(c);

  long status = 0;
  // Read before rc is examined because the redirect case below needs it; it stays 0 when no answer
  // arrived.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // A write error after a deliberate stop at the first body byte is the expected end of that mode
  // and counts as success.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.stopped_at_first_byte)) {
    // errbuf starts zeroed so that an empty first byte means libcurl left no detail, and the
    // generic text for the code is used instead.
    HttpError e{kind_of_curl_code(rc), static_cast<int>(rc), errbuf[0] ? errbuf : curl_easy_strerror(rc)};
    if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
      e.kind = HttpErrorKind::TooLarge;
      e.message = "response body larger than " + std::to_string(r.max_body_bytes) + " bytes";
    } else if (t.aborted) {
      e.kind = HttpErrorKind::Aborted;
      e.message = "the body's receiver stopped the download";
    } else if (rc == CURLE_UNSUPPORTED_PROTOCOL && status >= 300 && status < 400) {
      e.kind = HttpErrorKind::RedirectRefused;  // the answer redirected to a scheme we do not follow
    } else if (rc == CURLE_OPERATION_TIMEDOUT && std::string_view(e.message).starts_with(kTooSlowPrefix)) {
      e.kind = HttpErrorKind::TooSlow;
    }
    while (!e.message.empty() && (e.message.back() == '\n' || e.message.back() == ' ')) e.message.pop_back();
    return fail(std::move(e));
  }

  HttpResponse out;
  out.status = static_cast<int>(status);
  out.headers = std::move(t.headers);
  out.body = std::move(t.body);
  char* effective = nullptr;
  // The effective URL belongs to the handle, so it is copied into out before h is destroyed.
  if (curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) out.effective_url = effective;
  long redirects = 0;
  curl_easy_getinfo(c, CURLINFO_REDIRECT_COUNT, &redirects);
  out.redirects = static_cast<unsigned>(redirects);
  return out;
}

}  // namespace ravlek::net
