// A computer of the account whose every call waits at a gate until the test opens it: for a test that
// holds a sync cycle (or any call to a peer) in flight while something else happens. Once let
// through, each call is answered 500.
#pragma once
#include <atomic>
#include <functional>

#include "support/fake_http_server.hpp"
#include "support/gate.hpp"

namespace corvane::test {

struct HeldPeer {
    Gate held;  // first, so that it outlives the server whose calls wait on it
    FakeHttpServer server;
    std::atomic<int> reached = 0;  // calls that came in, let through or not

    HeldPeer() {
        server.set_layer([this](const RecordedRequest&, const std::function<FakeReply()>&) {
            ++reached;
            held.wait();
            return FakeReply::json(500, "{}");
        });
    }
    // The calls waiting are let through before the server goes.
    ~HeldPeer() { held.open(); }
};

}  // namespace corvane::test
