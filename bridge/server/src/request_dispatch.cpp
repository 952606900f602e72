/*
 * Carries one text message from parsing to its reply. handle_text_message parses it, dispatch
 * applies the origin's policy, and route awaits the matching handler operation and wraps the
 * outcome. Before the reply goes back, it is shortened for origins that have a restricted action
 * list.
 */
#include "ravlek/bridge/server/request_dispatch.hpp"

#include "ravlek/bridge/server/origin_policy.hpp"
#include "ravlek/build_settings.hpp"

namespace ravlek::bridge {

std::string_view app_version() { return settings::APP_VERSION; }

namespace {

// The handler operation of the action, with the checked fields.
boost::asio::awaitable<Response> route(Request req, RequestHandler& handler) {
  // The id was read but a field value failed its check. This must come first, because the cases
  // below dereference fields.
  if (!req.fields) co_return bad_request_reply(std::move(req.id));
  switch (req.action) {
    case RequestAction::Ping: co_return ping_reply(std::move(req.id), handler.version());
    case RequestAction::ListCerts: {
      auto res = co_await handler.list_certs();
      co_return list_certs_reply(std::move(req.id), std::move(res));
    }
    case RequestAction::PickCert: {
      // A reference into req, which the coroutine holds by value, so it stays valid while the
      // handler is awaited. std::get matches because checked_fields picks the alternative from the
      // same action.
      auto& f = std::get<fields::PickCert>(*req.fields);
      auto res = co_await handler.pick_cert(std::move(f.allowed_thumbprints), std::move(f.filter));
      co_return pick_cert_reply(std::move(req.id), std::move(res));
    }
    case RequestAction::VerifyPin: {
      auto& f = std::get<fields::VerifyPin>(*req.fields);
      auto res = co_await handler.verify_pin(std::move(f.cert_thumbprint));
      co_return verify_pin_reply(std::move(req.id), std::move(res));
    }
    case RequestAction::Sign: {
      auto& f = std::get<fields::Sign>(*req.fields);
      auto res = co_await handler.sign(f.digest, std::move(f.cert_thumbprint), std::move(f.filter),
                                       std::move(f.allowed_thumbprints));
      co_return sign_reply(std::move(req.id), std::move(res));
    }
  }
  co_return empty_id_bad_request();
}

// The origin's policy comes before any field check: a refused action is
// refused whatever its fields hold.
boost::asio::awaitable<Response> dispatch(Request req, const std::string& origin, RequestHandler& handler) {
  const std::string_view action = request_action_name(req.action);
  // An absent policy allows the action; otherwise its wire name must be on the list. The handler
  // is told of a refusal before the reply is built.
  if (!action_allowed(allowed_actions_for_origin(origin), action)) {
    handler.deny_origin_action(origin, action);
    co_return action_refused_reply(std::move(req.id));
  }
  co_return co_await route(std::move(req), handler);
}

}  // namespace

boost::asio::awaitable<Response> handle_text_message(std::string text, std::string origin,
                                                     RequestHandler& handler) {
  // text and origin are taken by value, so they live in the coroutine frame across every
  // suspension. The handler is only referenced and must outlive the call.
  auto req = deserialize_request(text);
  // Stands as the answer when parsing fails, since no id is known then.
  Response reply = empty_id_bad_request();
  if (req) reply = co_await dispatch(std::move(*req), origin, handler);
  // Covers error replies too, so a restricted origin does not receive PIN feedback or the other
  // thumbprint.
  if (allowed_actions_for_origin(origin)) shorten_reply(reply);
  co_return reply;
}

}  // namespace ravlek::bridge
