// ravlek-http-get: one request through the desktop role's HTTP client, for
// tests that run it inside the namespace harness (and benchmarks beside a
// bare libcurl). Prints one JSON line: the answer or the error.
//
//   ravlek-http-get URL [--head] [--header NAME=VALUE]... [--pin HOST:PORT=ADDR,ADDR]...
//                   [--cap BYTES] [--timeout-ms MS] [--redirects N] [--allow-http]
//                   [--first-byte] [--low-speed BYTES:SECS] [--sink-stop-after BYTES]
//                   [--user-agent TEXT] [--repeat N]
//
// Exit 0 with {"ok":true,"status","headers":[[n,v]...],"body","redirects","effective_url"};
// exit 1 with {"ok":false,"kind","curl_code","message"}; exit 2 on bad arguments.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "ravlek/bridge/net/http_client.hpp"

namespace {

using ravlek::net::HttpRequest;

// Turns the command line into one HttpRequest, sends it with ravlek::net::http_request and prints
// each outcome as a line of JSON. parse fills in the request and the repeat count that main owns.
// It turns down a bad command line either by returning false or by throwing, and main maps both to
// exit code 2 before anything is sent. main then sends the same request object in every round, so
// whatever its body sink has counted carries over from one round to the next.
bool parse(int argc, char** argv, HttpRequest& r, int& repeat) {
  if (argc < 2) return false;
  r.url = argv[1];
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    // Moves i on to the value, so the loop's own ++i then steps to the next option. A missing
    // value throws, as the std::sto* calls do on text without a number, and main catches both.
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) throw std::invalid_argument(a + " needs a value");
      return argv[++i];
    };
    if (a == "--head") {
      r.method = ravlek::net::HttpMethod::Head;
    } else if (a == "--header") {
      const std::string h = next();
      // Splits at the first '=', so the value may hold more of them: "A=b=c" gives the name "A"
      // and the value "b=c".
      const auto eq = h.find('=');
      if (eq == std::string::npos) return false;
      r.headers.push_back({h.substr(0, eq), h.substr(eq + 1)});
    } else if (a == "--pin") {
      const std::string p = next();
      const auto eq = p.find('=');
      // Searches backwards from the '=', so colons in IPv6 addresses after it are not taken for
      // the port's. "h:443=::1" has eq 5 and colon 1, which gives the host "h" and the 3
      // characters "443".
      const auto colon = p.rfind(':', eq);
      if (eq == std::string::npos || colon == std::string::npos) return false;
      ravlek::net::PinnedHost pin{p.substr(0, colon), static_cast<std::uint16_t>(std::stoi(p.substr(colon + 1, eq - colon - 1))), {}};
      std::string rest = p.substr(eq + 1);
      for (std::size_t start = 0; start <= rest.size();) {
        const auto comma = rest.find(',', start);
        // For the last address comma is npos and the count wraps to a huge number, which substr
        // cuts to the end of the text.
        pin.addresses.push_back(rest.substr(start, comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
      r.pinned.push_back(pin);
    } else if (a == "--cap") {
      r.max_body_bytes = std::stoul(next());
    } else if (a == "--timeout-ms") {
      r.timeout = std::chrono::milliseconds(std::stol(next()));
    } else if (a == "--redirects") {
      r.max_redirects = static_cast<unsigned>(std::stoul(next()));
    } else if (a == "--allow-http") {
      r.allow_http = true;
    } else if (a == "--first-byte") {
      r.stop_after_first_body_byte = true;
    } else if (a == "--low-speed") {
      const std::string v = next();
      const auto colon = v.find(':');
      if (colon == std::string::npos) return false;
      r.low_speed = ravlek::net::LowSpeedLimit{std::stol(v.substr(0, colon)), std::stol(v.substr(colon + 1))};
    } else if (a == "--sink-stop-after") {
      // A sink that counts what it was given and refuses once past the limit.
      const std::size_t limit = std::stoul(next());
      // Held by shared_ptr so that copies of the lambda add to one count.
      auto seen = std::make_shared<std::size_t>(0);
      r.body_sink = [limit, seen](std::string_view piece) {
        *seen += piece.size();
        // Reaching the limit exactly is still accepted: with a limit of 10, pieces of 6 and 4
        // bytes pass, while 6 and 6 make 12 and the second is refused.
        return *seen <= limit;
      };
    } else if (a == "--user-agent") {
      r.user_agent = next();
    } else if (a == "--repeat") {
      repeat = std::stoi(next());
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  HttpRequest r;
  int repeat = 1;
  try {
    if (!parse(argc, argv, r, repeat)) {
      std::cerr << "usage: ravlek-http-get URL [options]\n";
      return 2;
    }
  } catch (const std::exception& e) {
    std::cerr << "ravlek-http-get: " << e.what() << "\n";
    return 2;
  }
  // Each round overwrites this, so the exit code tells how the last round went, not whether an
  // earlier one failed.
  int code = 0;
  for (int i = 0; i < repeat; ++i) {
    auto res = ravlek::net::http_request(r);
    nlohmann::json out;
    if (res) {
      // Starts as an array so that an answer without headers prints [] and not null.
      nlohmann::json headers = nlohmann::json::array();
      for (const auto& h : res->headers) headers.push_back({h.name, h.value});
      out = {{"ok", true},          {"status", res->status},       {"headers", headers},
             {"body", res->body},   {"redirects", res->redirects}, {"effective_url", res->effective_url}};
      code = 0;
    } else {
      out = {{"ok", false},
             {"kind", std::string(ravlek::net::kind_name(res.error().kind))},
             {"curl_code", res.error().curl_code},
             {"message", ravlek::net::display(res.error())}};
      code = 1;
    }
    // The body may hold bytes that are not UTF-8, on which dump throws by default; replace puts
    // U+FFFD in their place. Indent -1 keeps the object on one line.
    std::cout << out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  }
  return code;
}
