// The peer side of a direct exchange: the routes another computer of the team calls to read this
// computer's manifest, pull a bundle from it and push a bundle to it. They need no access key: a
// caller proves it holds the team key by signing the request with it (core/common/signed_request),
// and both bodies are sealed under it.
//
// Each route runs the same steps: team key (else 401), the signature headers' form and time (else
// 401 "peer signature rejected"), both before the body is read (up to kPeerBodyLimit; the route
// leaves it to the handler), then the signature over the body (a bad or replayed one is 401 "peer
// signature rejected" too), open the body (401 with the opening's text), read the record (400
// "peer body: <why>"), check that the body names the signing node (else 401 "peer body names another
// node"), remember the caller, do the work (400 with its text), seal the answer. A refused request
// remembers nobody and changes nothing.
#pragma once
#include <memory>

#include "server/api/http.hpp"

namespace corvane {

struct NodeContext;
class ReplayCache;

// POST /api/sync/peer/manifest: a sealed Hello in, this computer's sealed Manifest out.
http::Answer peer_manifest(std::shared_ptr<NodeContext> node, std::shared_ptr<ReplayCache> seen,
                           http::Request& request);
// POST /api/sync/peer/pull: a sealed PullRequest in, the sealed Bundle that answers it out.
http::Answer peer_pull(std::shared_ptr<NodeContext> node, std::shared_ptr<ReplayCache> seen,
                       http::Request& request);
// POST /api/sync/peer/push: a sealed Bundle in, applied; the sealed ApplyReport out.
http::Answer peer_push(std::shared_ptr<NodeContext> node, std::shared_ptr<ReplayCache> seen,
                       http::Request& request);

}  // namespace corvane
