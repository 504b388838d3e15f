/*
 * Scripts three local HTTP servers as an image API, a job queue and a file host, with default
 * answers in place once the object is built. A submit returns status and result addresses on the
 * queue's own server, and the default result names an address on the file host. Handlers run on
 * connection threads, so they capture copies rather than the object.
 */
#include "support/fake_media_services.hpp"

#include <memory>
#include <mutex>

#include "core/common/text.hpp"
#include "support/test_pictures.hpp"

namespace corvane::test {

namespace {

using nlohmann::json;

// A missing header counts as "" and is refused. The scheme is part of the comparison, so "Bearer"
// with the right key fails where "Key" is expected.
bool has_key(const RecordedRequest& request, const std::string& expected) {
    return request.header("authorization").value_or("") == expected;
}

FakeReply refused() { return FakeReply::json(401, R"({"error": {"message": "Incorrect API key provided"}})"); }

}  // namespace

// The servers are declared before the environment members, so their ports are known when the
// variables are set.
FakeMediaServices::FakeMediaServices()
    : openai_("MG_OPENAI_URL", images.url()), fal_env_("MG_FAL_URL", fal.url()) {
    images.on("POST", "/v1/images/generations", [](const RecordedRequest& request) {
        if (!has_key(request, std::string("Bearer ") + kImageKey)) return refused();
        return FakeReply::json(200, json{{"data", {{{"b64_json", base64_encode(picture())}}}}}.dump());
    });
    images.on("GET", "/pictures/missing", FakeReply::text(404, "<html>no such picture</html>"));
    fal_statuses({json{{"status", "COMPLETED"}}});
    fal_result(json{{"images", {{{"url", file_url("made.png", "image/png")}}}}});
    const std::string status = status_url(), result = result_url();
    for (const char* model : {"/fal-ai/flux/schnell", "/fal-ai/ltx-video", "/fal-ai/stable-audio", "/fal-ai/own/model"}) {
        fal.on("POST", model, [status, result](const RecordedRequest& request) {
            if (!has_key(request, std::string("Key ") + kFalKey)) return FakeReply::json(401, R"({"detail": "no"})");
            return FakeReply::json(200, json{{"request_id", "job-1"}, {"status_url", status}, {"response_url", result}}.dump());
        });
    }
    // The key check's status question for the all-zero job.
    fal.on("GET", "/fal-ai/flux/schnell/requests/00000000-0000-0000-0000-000000000000/status",
           [](const RecordedRequest& request) {
               if (!has_key(request, std::string("Key ") + kFalKey)) return FakeReply::json(401, R"({"detail": "no"})");
               // With a good key the answer is 404, not 401, so a key check can tell the two
               // apart.
               return FakeReply::json(404, R"({"detail": "Request not found"})");
           });
}

std::string FakeMediaServices::picture() { return png_bytes(8, 8); }

void FakeMediaServices::images_answer(FakeReply reply) {
    // A handler replaces what the route held, so the constructor's key check goes too.
    images.on("POST", "/v1/images/generations", [reply](const RecordedRequest&) { return reply; });
}

std::string FakeMediaServices::picture_url(const std::string& name) {
    if (name != "missing") images.on("GET", "/pictures/" + name, FakeReply::pieces({picture()}, "image/png"));
    return images.url() + "/pictures/" + name;
}

void FakeMediaServices::fal_statuses(std::vector<json> statuses) {
    // Shared because a std::function must be copyable and a mutex is not. Each call starts a new
    // count at zero.
    auto state = std::make_shared<std::pair<std::mutex, size_t>>();
    fal.on("GET", "/fal-ai/jobs/job-1/status", [statuses, state](const RecordedRequest& request) {
        if (!has_key(request, std::string("Key ") + kFalKey)) return FakeReply::json(401, R"({"detail": "no"})");
        std::lock_guard lock(state->first);
        // With three statuses, five polls read indexes 0, 1, 2, 2, 2; a refused poll uses up none.
        // The list needs at least one entry.
        const size_t at = std::min(state->second, statuses.size() - 1);
        ++state->second;
        return FakeReply::json(200, statuses[at].dump());
    });
}

// The status sequence is not consulted: the result is served even before a poll reports
// completion.
void FakeMediaServices::fal_result(json result) {
    fal.on("GET", "/fal-ai/jobs/job-1", [result](const RecordedRequest& request) {
        if (!has_key(request, std::string("Key ") + kFalKey)) return FakeReply::json(401, R"({"detail": "no"})");
        return FakeReply::json(200, result.dump());
    });
}

void FakeMediaServices::fal_submit_answer(FakeReply reply) {
    // Same paths as in the constructor; one left out here would keep its default answer.
    for (const char* model : {"/fal-ai/flux/schnell", "/fal-ai/ltx-video", "/fal-ai/stable-audio", "/fal-ai/own/model"})
        fal.on("POST", model, [reply](const RecordedRequest&) { return reply; });
}

std::string FakeMediaServices::file_url(const std::string& name, const std::string& type) {
    FakeReply reply;
    reply.chunks = {"bytes of " + name};
    reply.chunked = false;
    if (!type.empty()) reply.headers = {{"Content-Type", type}};
    files.on("GET", "/files/" + name, reply);
    return files.url() + "/files/" + name;
}

}  // namespace corvane::test
