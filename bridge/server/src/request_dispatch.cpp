#include "ravlek/bridge/server/request_dispatch.hpp"

#include "ravlek/bridge/server/origin_policy.hpp"
#include "ravlek/build_settings.hpp"
#include "ravlek/core/base/encoding.hpp"

namespace ravlek::bridge {

std::string_view app_version() { return settings::APP_VERSION; }

namespace {

Response bad_request_with_id(std::string id) {
  Response r;
  r.id = std::move(id);
  r.ok = false;
  r.error = bad_request_code();
  return r;
}

Response ok_with(std::string id, ResponseBody body) {
  Response r;
  r.id = std::move(id);
  r.ok = true;
  r.body = std::move(body);
  return r;
}

// list-certs and pick-cert answer the code alone.
Response code_only(std::string id, const HandlerError& e) {
  Response r;
  r.id = std::move(id);
  r.ok = false;
  r.error = std::string(error_code_as_str(e.kind));
  return r;
}

boost::asio::awaitable<Response> dispatch(Request req, const std::string& origin, RequestHandler& handler) {
  const std::string_view action = request_action_name(req.action);
  if (!action_allowed(allowed_actions_for_origin(origin), action)) {
    handler.deny_origin_action(origin, action);
    Response r;
    r.id = std::move(req.id);
    r.ok = false;
    r.error = "ACTION_NOT_ALLOWED_FOR_ORIGIN";
    co_return r;
  }
  switch (req.action) {
    case RequestAction::Ping:
      co_return ok_with(std::move(req.id), body::Version{std::string(handler.version())});
    case RequestAction::ListCerts: {
      auto res = co_await handler.list_certs();
      if (!res) co_return code_only(std::move(req.id), res.error());
      co_return ok_with(std::move(req.id), body::Certs{std::move(*res)});
    }
    case RequestAction::PickCert: {
      if (req.allowed_thumbprints.size() > MAX_ALLOWED_THUMBPRINTS) co_return bad_request_with_id(std::move(req.id));
      auto filter = select_signer_filter(req.signer_id, req.signer_id_mask);
      if (!filter) co_return bad_request_with_id(std::move(req.id));
      auto res = co_await handler.pick_cert(std::move(req.allowed_thumbprints), std::move(*filter));
      if (!res) co_return code_only(std::move(req.id), res.error());
      co_return ok_with(std::move(req.id), body::PickedCert{std::move(*res)});
    }
    case RequestAction::VerifyPin: {
      auto res = co_await handler.verify_pin(std::move(req.cert_thumbprint));
      if (!res) co_return error_response_for(std::move(req.id), res.error());
      co_return ok_with(std::move(req.id), body::VerifiedCert{std::move(*res)});
    }
    case RequestAction::Sign: {
      auto digest = decode_sign_digest(req.data);
      if (!digest) co_return bad_request_with_id(std::move(req.id));
      if (req.allowed_thumbprints.size() > MAX_ALLOWED_THUMBPRINTS) co_return bad_request_with_id(std::move(req.id));
      auto filter = select_signer_filter(req.signer_id, req.signer_id_mask);
      if (!filter) co_return bad_request_with_id(std::move(req.id));
      auto res = co_await handler.sign(*digest, std::move(req.cert_thumbprint), std::move(*filter),
                                       std::move(req.allowed_thumbprints));
      if (!res) co_return error_response_for(std::move(req.id), res.error());
      co_return ok_with(std::move(req.id), body::Signature{core::base64_encode(*res)});
    }
  }
  co_return empty_id_bad_request();
}

}  // namespace

boost::asio::awaitable<Response> handle_text_message(std::string text, std::string origin,
                                                     RequestHandler& handler) {
  auto req = deserialize_request(text);
  Response reply = empty_id_bad_request();
  if (req) reply = co_await dispatch(std::move(*req), origin, handler);
  if (allowed_actions_for_origin(origin)) shorten_reply(reply);
  co_return reply;
}

}  // namespace ravlek::bridge
