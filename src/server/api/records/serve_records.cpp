/*
 * Turns a caller's chat request into the one the local model runner gets, and builds the model
 * list in the OpenAI style. read_served_request comes first and guarantees an object, which
 * adapt_served_request then edits in place. The name from served_model_name has to be taken before
 * that edit, since it overwrites `model` with the resolved file. The list functions copy model
 * names into private structs, whose tables set the JSON names and their order.
 */
#include "server/api/records/serve_records.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

#include "core/common/error.hpp"
#include "core/common/json_strict.hpp"
#include "core/providers/local.hpp"
#include "core/providers/provider.hpp"
#include "core/record/members.hpp"
#include "core/record/record_codec.hpp"
#include "core/record/record_io.hpp"

namespace corvane {

namespace {

// The model list of the OpenAI-style endpoint, in the members' order of that service.
struct ServedModel {
    std::string id;
    std::string object = "model";
    std::string owned_by = "this computer";
};

struct ServedModelList {
    std::vector<ServedModel> data;
    std::string object = "list";
};

}  // namespace

}  // namespace corvane

namespace corvane::rec {

CVN_RECORD(ServedModel, required("id", &ServedModel::id), required("object", &ServedModel::object),
           required("owned_by", &ServedModel::owned_by))
CVN_RECORD(ServedModelList, required("data", &ServedModelList::data), required("object", &ServedModelList::object))

}  // namespace corvane::rec

namespace corvane {

using nlohmann::json;

json read_served_request(std::string_view body) {
    json request;
    try {
        request = parse_json_strict(body);
    } catch (const std::exception& e) {
        // Any exception from the strict parser is put down to the caller's bytes, so it leaves as
        // a 400 with its message kept.
        throw Error(e.what(), 400);
    }
    if (request.is_null()) return json::object();
    if (!request.is_object()) throw Error("the request body must be a JSON object", 400);
    return request;
}

std::string served_model_name(const json& request) { return member_text(request, "model"); }

void adapt_served_request(json& request, const ResolvedLocalModel& model) {
    request["model"] = model.file;

    if (auto messages = request.find("messages"); messages != request.end() && messages->is_array()) {
        // is_object() is tested first because value() throws on other types. The json default
        // makes a role that is not a text, such as 5, a plain mismatch instead of a type error.
        const bool opens_with_system = !messages->empty() && messages->front().is_object() &&
                                       messages->front().value("role", json()) == "system";
        if (model.system) {
            if (opens_with_system) {
                json& first = messages->front();
                auto content = first.find("content");
                const std::string old = content != first.end() && content->is_string() ? content->get<std::string>() : "";
                // The variant's text goes first: "Be brief." with a caller's "You are Ada." gives
                // both sentences in that order, a blank line between them.
                first["content"] = *model.system + "\n\n" + old;
            } else {
                messages->insert(messages->begin(), json{{"role", "system"}, {"content", *model.system}});
            }
        } else if (model.drop_builtin_prompt && !opens_with_system) {
            // Reached only when the variant has no system text of its own; a system message that
            // opens the chat is kept unchanged.
            messages->insert(messages->begin(), json{{"role", "system"}, {"content", ""}});
        }
    }

    if (model.temperature) {
        auto own = request.find("temperature");
        // A temperature the caller sent wins, even 0; an explicit null counts as not sent.
        if (own == request.end() || own->is_null()) {
            // Widening keeps the 32-bit rounding: a stored 0.7 goes out as about 0.699999988.
            const double widened = *model.temperature;
            request["temperature"] = std::isfinite(widened) ? json(widened) : json();
        }
    }
}

// Only `id` is given here; `object` and `owned_by` keep their defaults and are written out with
// it.
nlohmann::ordered_json served_model_item(const ProviderModel& model) { return record_to_json(ServedModel{model.model}); }

nlohmann::ordered_json served_model_list(const std::vector<ProviderModel>& models) {
    ServedModelList list;
    list.data.reserve(models.size());
    for (const ProviderModel& m : models) list.data.push_back(ServedModel{m.model});
    return record_to_json(list);
}

}  // namespace corvane
