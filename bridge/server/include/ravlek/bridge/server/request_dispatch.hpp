#pragma once
// What the session does with one text message, apart from the socket: the
// typed request from the messages layer, the origin's policy, the handler
// operation of the action and the shortening of the reply for a restricted
// origin.
#include <string>

#include <boost/asio/awaitable.hpp>

#include "ravlek/bridge/server/messages.hpp"
#include "ravlek/bridge/server/request_handler.hpp"

namespace ravlek::bridge {

// The reply to one message from a page of the given origin (as received at
// the handshake).
boost::asio::awaitable<Response> handle_text_message(std::string text, std::string origin,
                                                     RequestHandler& handler);

}  // namespace ravlek::bridge
