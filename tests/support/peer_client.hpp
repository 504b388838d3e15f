// A computer of a team as the peer routes of a node see it: it seals bodies and signs requests with
// the team key, posts them to a node on 127.0.0.1 and opens the answers. The pieces (seal, sign,
// send) are public so that a test can send a request that is wrong in exactly one way.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "core/common/signed_request.hpp"
#include "core/sync/sync_records.hpp"
#include "core/sync/team_key.hpp"
#include "support/http_test_client.hpp"

namespace corvane::test {

class PeerClient {
public:
    PeerClient(uint16_t port, TeamKey key, std::string node_id);

    // The plain bytes sealed under the team key.
    std::string seal(std::string_view plain) const;
    // The signature headers of a POST of `body` to `path` at `ts`.
    HeaderList signature(std::string_view path, std::string_view body, int64_t ts = unix_seconds_now()) const;
    // Sends the body as it is, with exactly the headers given.
    HttpReply send(std::string_view path, std::string_view body, const HeaderList& headers) const;
    // Seals the JSON, signs it for `path` now and sends it.
    HttpReply post(std::string_view path, std::string_view json) const;
    // The JSON text of a 200 answer; throws std::runtime_error with the status and body otherwise,
    // or when it does not open under the team key.
    std::string open(const HttpReply& reply) const;

    // The three calls whole.
    Manifest manifest(const Hello& hello) const;
    Bundle pull(const PullRequest& request) const;
    ApplyReport push(const Bundle& bundle) const;

    const std::string& node_id() const { return node_id_; }

private:
    uint16_t port_;
    TeamKey key_;
    std::string node_id_;
};

}  // namespace corvane::test
