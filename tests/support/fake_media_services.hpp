// Local stand-ins for the outside media services, each on a FakeHttpServer of its own: an
// OpenAI-style image API (with the picture addresses it names), the fal.ai queue, and the host the
// queue's result files live on (another port, as fal.ai's files are on another host). While it
// lives, MG_OPENAI_URL and MG_FAL_URL point at it. Every request is recorded by its server.
//
// The image API takes only kImageKey ("Bearer <key>") and answers 401 otherwise; by default it
// answers one picture as "b64_json" (the PNG bytes of png_bytes(8, 8)). The queue takes only
// kFalKey ("Key <key>"), answers a submit with status and result addresses of its own for the job
// "job-1", runs its status sequence (one status per poll, the last repeating) and answers the
// result it was given; the default result names one PNG on the file host.
//
//   FakeMediaServices media;
//   media.fal_statuses({"IN_QUEUE", "IN_PROGRESS", "COMPLETED"});
//   media.fal_result({{"images", {{{"url", media.file_url("a.png")}}}}});
//   ... media.fal.requests("POST", "/fal-ai/flux/schnell") ...
#pragma once
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_http_server.hpp"
#include "support/scoped_env.hpp"

namespace corvane::test {

inline constexpr const char* kImageKey = "sk-images";
inline constexpr const char* kFalKey = "fal-secret";

class FakeMediaServices {
public:
    FakeMediaServices();

    // The picture the image API and the file host answer by default.
    static std::string picture();

    // The image API answers this from now on (whatever the key).
    void images_answer(FakeReply reply);
    // The address of a picture on the image API's host: "/pictures/<name>" answers the picture,
    // "/pictures/missing" a 404 page.
    std::string picture_url(const std::string& name);

    // The statuses the queue answers, one per status request; the last repeats.
    void fal_statuses(std::vector<nlohmann::json> statuses);
    // The result the queue answers once the job is done.
    void fal_result(nlohmann::json result);
    // The submit's answer from now on (in place of the job's own addresses).
    void fal_submit_answer(FakeReply reply);
    // "<file host>/files/<name>": a file of "bytes of <name>" with the content type `type` (none
    // when empty).
    std::string file_url(const std::string& name, const std::string& type = "");
    // The queue's own address of the job's status and result.
    std::string status_url() const { return fal.url() + "/fal-ai/jobs/job-1/status"; }
    std::string result_url() const { return fal.url() + "/fal-ai/jobs/job-1"; }

    FakeHttpServer images;
    FakeHttpServer fal;
    FakeHttpServer files;

private:
    ScopedEnv openai_, fal_env_;
};

}  // namespace corvane::test
