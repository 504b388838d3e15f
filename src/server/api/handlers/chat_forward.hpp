// The answers of a chat route whose request went to the computer of the account that serves the
// chat (core/chat/chat_forward.hpp decides where it goes and what comes back).
#pragma once
#include <boost/asio/any_io_executor.hpp>

#include "core/chat/chat_forward.hpp"
#include "core/common/http_client.hpp"
#include "server/api/http.hpp"

namespace corvane {

// Another computer's reply as this node's answer: its status and headers, the body streamed through
// as it arrives (forward_reply).
http::Response relay_reply(HttpResponse reply, const boost::asio::any_io_executor& executor);

// A forwarded request's answer: 409 with the away details when the chat's computer is away, else
// that computer's reply relayed.
http::Response forwarded_answer(ChatHomeOutcome outcome, const boost::asio::any_io_executor& executor);

}  // namespace corvane
