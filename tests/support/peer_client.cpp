/*
 * Speaks to a node's peer routes as another computer would: a record becomes JSON, is sealed and
 * signed, goes out as a POST, and the answer is checked, opened and parsed back into a record. A
 * new HTTP client serves each request, so calls share only the port, key and node id set at
 * construction.
 */
#include "support/peer_client.hpp"

#include <stdexcept>
#include <utility>

#include "core/sync/exchange.hpp"

namespace corvane::test {

PeerClient::PeerClient(uint16_t port, TeamKey key, std::string node_id)
    : port_(port), key_(key), node_id_(std::move(node_id)) {}

std::string PeerClient::seal(std::string_view plain) const { return seal_body(key_, plain); }

HeaderList PeerClient::signature(std::string_view path, std::string_view body, int64_t ts) const {
    const std::string_view key(reinterpret_cast<const char*>(key_.data()), key_.size());
    HeaderList out;
    for (auto& header : sign_request(key, "POST", path, node_id_, body, ts).headers()) out.push_back(std::move(header));
    return out;
}

HttpReply PeerClient::send(std::string_view path, std::string_view body, const HeaderList& headers) const {
    HttpTestClient client(port_);
    return client.request("POST", path, headers, body);
}

HttpReply PeerClient::post(std::string_view path, std::string_view json) const {
    std::string body = seal(json);
    // The signature covers the sealed bytes that go out, not the JSON, so sealing comes first.
    return send(path, body, signature(path, body));
}

std::string PeerClient::open(const HttpReply& reply) const {
    // A refusal's body goes into the message as it came, without being opened.
    if (reply.status != 200)
        throw std::runtime_error("peer route answered " + std::to_string(reply.status) + ": " + reply.body);
    return open_sealed_body(key_, reply.body);
}

Manifest PeerClient::manifest(const Hello& hello) const {
    return manifest_from_json(open(post(kPeerManifestPath, hello_to_json(hello))));
}

Bundle PeerClient::pull(const PullRequest& request) const {
    return bundle_from_json(open(post(kPeerPullPath, pull_request_to_json(request))));
}

ApplyReport PeerClient::push(const Bundle& bundle) const {
    return apply_report_from_json(open(post(kPeerPushPath, bundle_to_json(bundle))));
}

}  // namespace corvane::test
