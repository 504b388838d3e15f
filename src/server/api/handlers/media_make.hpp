// POST /api/media/make: another computer of the account has this computer's engine make one
// picture, clip or track, and gets the file back in the answer.
#pragma once
#include <cstddef>
#include <memory>

#include "server/api/http.hpp"

namespace corvane {

struct NodeContext;
struct EngineState;

// Four input pictures in Base64 fit in it.
inline constexpr std::size_t kMediaMakeBodyLimit = 64 * 1024 * 1024;

// {"b64", "mime", "name"} of the first file made. The body's own "images", "model" and
// "fp16_variant" are dropped: input pictures come only from its "pictures_b64" (at most four),
// written under cleaned names into a scratch folder of their own that is removed afterwards.
http::Answer make_media_for_other_computer(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                                           http::Request& request);

}  // namespace corvane
