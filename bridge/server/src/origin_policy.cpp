/*
 * Decides which web origins may open a connection, which actions each may call and how much of a
 * reply it gets to see. The handshake check compares the header with the known origins; later,
 * allowed_actions_for_origin yields either a list of actions or no list, which means no
 * restriction. Callers use that same result to choose whether shorten_reply strips certificate
 * details and PIN feedback. All of this rests on KNOWN_ORIGINS, whose first entry is treated
 * differently from the rest.
 */
#include "ravlek/bridge/server/origin_policy.hpp"

#include <algorithm>
#include <cstdint>

#include "ravlek/core/base/log.hpp"
#include "ravlek/core/base/redact.hpp"
#include "ravlek/core/base/text.hpp"
#include "ravlek/build_settings.hpp"

namespace ravlek::bridge {

const std::array<std::string_view, 4> KNOWN_ORIGINS = settings::KNOWN_ORIGINS;

namespace {

constexpr std::string_view WS_TARGET = "ravlek_qes_bridge::server::ws";

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

std::string normalise_origin(std::string_view raw) {
  std::string s(core::trim_unicode(raw));
  std::transform(s.begin(), s.end(), s.begin(), ascii_lower);
  while (!s.empty() && s.back() == '/') s.pop_back();
  if (s.size() >= 4 && s.ends_with(":443")) s.resize(s.size() - 4);
  constexpr std::string_view WWW = "https://www.";
  if (s.starts_with(WWW)) s = "https://" + s.substr(WWW.size());
  return s;
}

// The subject reduced to its common name, per the segment rules: cut at
// unescaped "," and "+"; a segment without "=" ends the search.
std::string common_name_of(std::string_view subject) {
  // Example: `O=A\,B, CN=x` splits into `O=A\,B` and ` CN=x`, and the result is "CN=" plus the
  // redacted "x". The first CN wins, and a subject without one gives an empty string.
  std::size_t seg_start = 0;
  std::size_t i = 0;
  while (true) {
    bool at_end = false;
    std::size_t seg_end = 0;
    while (true) {
      if (i >= subject.size()) {
        at_end = true;
        seg_end = subject.size();
        break;
      }
      if (subject[i] == '\\') {
        if (i + 1 >= subject.size()) return {};  // a final backslash escapes the end
        // Steps over the backslash and the character after it, so an escaped comma or plus does
        // not end the segment.
        i += 2;
        continue;
      }
      if (subject[i] == ',' || subject[i] == '+') {
        seg_end = i;
        break;
      }
      ++i;
    }
    const std::string_view seg = subject.substr(seg_start, seg_end - seg_start);
    const std::size_t eq = seg.find('=');
    // An empty subject, or the empty segment after a trailing comma, ends here as well.
    if (eq == std::string_view::npos) return {};
    const std::string_view key = core::trim_unicode(seg.substr(0, eq));
    if (key.size() == 2 && equals_ascii_nocase(key, "CN")) {
      return "CN=" + core::redact(core::trim_unicode(seg.substr(eq + 1)));
    }
    if (at_end) return {};
    ++i;
    seg_start = i;
  }
}

}  // namespace

bool origin_in_allow_list(std::string_view origin) {
  return std::any_of(KNOWN_ORIGINS.begin(), KNOWN_ORIGINS.end(),
                     [&](std::string_view known) { return equals_ascii_nocase(origin, known); });
}

std::optional<ActionList> allowed_actions_for_origin(std::string_view origin) {
  // Has to come before the allow-list test: the first entry is on that list too and would
  // otherwise get no restriction. Spellings that normalise to it are limited in the same way.
  if (normalise_origin(origin) == KNOWN_ORIGINS[0]) return ActionList{APEX_SITE_ACTIONS};
  // An empty optional is the widest grant, not a failure.
  if (origin_in_allow_list(origin)) return std::nullopt;
  return ActionList{DEFAULT_ORIGIN_ACTIONS};
}

bool action_allowed(const std::optional<ActionList>& policy, std::string_view action) {
  // No policy permits everything, while an empty list would permit nothing.
  if (!policy) return true;
  return std::find(policy->begin(), policy->end(), action) != policy->end();
}

std::string origin_from_header(std::optional<std::string_view> header) {
  if (!header) return {};
  for (char c : *header) {
    const auto b = static_cast<unsigned char>(c);
    // One byte outside printable ASCII and tab discards the whole header, which then counts the
    // same as an absent one.
    if (!((b >= 0x20 && b <= 0x7E) || b == '\t')) return {};
  }
  return std::string(*header);
}

OriginDecision ws_handshake_with_origin_check(std::optional<std::string_view> header) {
  OriginDecision d;
  d.origin = origin_from_header(header);
  d.accepted = origin_in_allow_list(d.origin);
  if (!d.accepted) {
    log::warn(WS_TARGET, "rejected WebSocket connection from origin: " + quote_origin(d.origin));
  }
  return d;
}

std::string quote_origin(std::string_view origin) {
  // Escapes only quote, backslash and tab. That is enough for text from origin_from_header, which
  // lets no other control characters through.
  std::string out = "\"";
  for (char c : origin) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

CertEntry redact_cert_entry(CertEntry entry) {
  // The thumbprint, issuer and dates stay. The member itself remains, so the reply still has a
  // "der", now empty.
  entry.der.clear();
  entry.subject = common_name_of(entry.subject);
  return entry;
}

void shorten_reply(Response& reply) {
  if (!reply.body) return;
  if (auto* certs = std::get_if<body::Certs>(&*reply.body)) {
    for (auto& c : certs->certs) c = redact_cert_entry(std::move(c));
  } else if (auto* picked = std::get_if<body::PickedCert>(&*reply.body)) {
    picked->cert = redact_cert_entry(std::move(picked->cert));
  } else if (auto* verified = std::get_if<body::VerifiedCert>(&*reply.body)) {
    verified->cert = redact_cert_entry(std::move(verified->cert));
  } else if (std::holds_alternative<PinFeedback>(*reply.body) ||
             std::holds_alternative<body::Thumbprint>(*reply.body)) {
    // Drops the whole body but keeps the error code, so the client still learns what kind of
    // failure it was. Version, signature and detail bodies pass unchanged.
    reply.body.reset();
  }
}

}  // namespace ravlek::bridge
