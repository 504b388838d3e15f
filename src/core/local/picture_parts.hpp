// Picture parts: the projector file that lets a local text model see pictures, kept as
// models/image-parts/<model file>. This module finds where a model's picture part can be had (the
// catalogue, the sidecar's recorded address, else the model's hub repository), downloads it through
// the download registry into models/image-parts/<file>.mmproj.part, checks it as GGUF, puts it in place and
// makes the model runner let go of the model, so that the next chat starts it with the part.
//
// What holds: a name that is not a plain installed model file name is refused before anything is
// read or written; a download that is not GGUF is deleted; a failed or paused download leaves its
// partial file for a later resume; the runner is touched only after a picture part was put in place.
#pragma once
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/local/state.hpp"
#include "core/runtime/progress.hpp"

namespace corvane {

// The model hub's file tree of a repository ("<hub>/api/models/<repo>/tree/main?recursive=true"),
// as JSON. Throws Error: "not a repository name" (no request made), "the model library could not be
// reached (<error>)", "the model library did not answer within <n> seconds" when `limit` passes
// first, the HTTP client's status-error text for an answer of 400 to 599, or its decoding text for a
// body that is not JSON.
boost::asio::awaitable<nlohmann::json> fetch_hub_tree(std::shared_ptr<HttpClient> client, std::string repo,
                                                      std::chrono::milliseconds limit);

// Makes sure the model can see pictures: "It can already see pictures" when the part is there, else
// downloads it ("Downloading the picture part" and the download's events), lets the runner release
// the model (stopped in the background) and sends "It can see pictures now". Throws Error with the
// failure's text ("The model file <file> is not on this computer any more." for a name that is not
// a plain installed model file name, "its publisher has no picture part for
// this model", the listing's or the download's text, "the download is not a readable model file:
// <reason>").
boost::asio::awaitable<void> install_picture_part(std::shared_ptr<LocalModelState> state, std::string file,
                                                  ProgressSender progress);

// The background job of POST /api/local/models/see-images: install_picture_part, then {"error"} on
// failure.
boost::asio::awaitable<void> add_picture_part_job(std::string file, std::shared_ptr<LocalModelState> state,
                                                  ProgressSender progress);

}  // namespace corvane
