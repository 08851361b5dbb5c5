#pragma once
// The server side of one WebSocket connection over Beast. Internal to the
// host: the rest of the service sees http::WebSocket only.
#include <chrono>
#include <memory>

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/message.hpp>

#include "host/http.hpp"

namespace vexmoor::host {

struct WebSocketLimits {
  std::size_t max_message_bytes = 1024 * 1024;  // larger: closed with "message too big"
  std::chrono::seconds send_deadline{5};        // a client slower than this is dropped
  std::size_t max_queued_messages = 256;        // more waiting to go out: the client is dropped
};

// Completes the upgrade on `stream` for the request head `request`. Throws
// on a failed handshake.
Task<std::shared_ptr<http::WebSocket>> accept_websocket(
    boost::beast::tcp_stream stream,
    const boost::beast::http::request<boost::beast::http::buffer_body>& request, WebSocketLimits limits);

// Drops every WebSocket connection still open (at shut-down).
void close_all_websockets();

}  // namespace vexmoor::host
