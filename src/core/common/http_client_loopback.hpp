// The HTTP client's path to a service on this computer's loopback address (the model runner): the
// same requests and answers as HttpClient::send, but sent from the calling coroutine's own thread,
// so that a forwarded request costs no hop to the client's worker thread and back. Connections are
// kept alive and reused, per runtime (they close with it) and per port.
//
// Only plain "http://127.0.0.1:<port>/<path>" addresses are taken: no redirect is followed and no
// proxy is used. Every other address goes through HttpClient.
#pragma once
#include <boost/asio/awaitable.hpp>

#include "core/common/http_client.hpp"

namespace corvane {

// Sends the request on the calling coroutine's executor; completes when the status line and the
// headers have arrived (any status), with the body still to be read. A connection goes back for
// reuse only once its body was read to the end. Throws Error("request to <url> failed: <cause>")
// when no answer comes, and Error("not a loopback address: <url>") for any other address. The
// awaiting operation's cancellation ends the request and closes its connection.
boost::asio::awaitable<HttpResponse> send_loopback(HttpRequest request);

}  // namespace corvane
