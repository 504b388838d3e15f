// Making one picture, clip or track wherever the media settings send that kind of work: the kind's
// cloud service (when its model setting is "cloud" and a cloud entry exists), else the computer of
// the account that `on` names for it, else the local media engine. The settings are copied under
// the read side of the configuration lock and nothing is held across the work. Also the "Try it" of
// the settings page, which makes exactly what an agent's request of the kind would make.
//
// Another computer gets POST /api/media/make through reach_node: the request arguments as one JSON
// object, its input pictures ("images", paths here) sent as files in Base64 ("pictures_b64"); its
// answer {"name", "mime", "b64"} or {"error"} decides, whatever the status.
#pragma once
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/media/media_file.hpp"

namespace corvane {

class BlockingPool;
struct EngineState;

// Makes the kind with `params` (the tool's arguments; "images" the checked input picture paths) and
// answers the files of the chosen road, or throws its text: the secrets' read failure, the cloud
// road's texts, the other computer's, or the local engine's.
boost::asio::awaitable<std::vector<MediaFile>> make_media(std::shared_ptr<EngineState> state, BlockingPool& blocking,
                                                          std::string kind, nlohmann::json params);

// The body sent to another computer: every member of `params` but "images" and "pictures_b64",
// "kind" set to the kind, and, when "images" is an array, "pictures_b64" with {"name": the path's
// last component, "b64": the file in Base64} for each text element, in order. Reads the files
// (blocking); throws the file system's text when one cannot be read.
std::string other_computer_body(const nlohmann::json& params, std::string_view kind);

// The file of another computer's answer body: its "error" text is thrown as it is; a body that is
// not JSON, or has no text "b64", throws "The other computer answered, but not with a finished
// file."; a "b64" that does not decode "The file from the other computer arrived damaged. Try
// again.". A missing "name" gives "result", a missing "mime" "application/octet-stream".
MediaFile other_computer_file(std::string_view body);

// The road to another computer: one MediaFile, or the texts of reach_node, of reading an input
// picture, or of other_computer_file.
boost::asio::awaitable<std::vector<MediaFile>> make_media_on_node(std::shared_ptr<EngineState> state,
                                                                  BlockingPool& blocking, std::string node_id,
                                                                  std::string kind, nlohmann::json params);

// POST /api/media/try's work: the first file made from the body ("kind", default "image"; a picture
// to start from in "picture_b64" with "picture_name"), or throws the making's text or "the engine
// made nothing". The picture waits in the data folder's tmp/try-<uuid>, which is removed whatever
// happens.
boost::asio::awaitable<MediaFile> try_media(std::shared_ptr<EngineState> state, BlockingPool& blocking,
                                            nlohmann::json body);

// {"b64", "mime", "name"} of a file as compact JSON text, the Base64 written straight into it.
std::string media_file_answer_text(const MediaFile& file);

}  // namespace corvane
