#include "core/account/relay/tunnel_stream.hpp"

#include <cctype>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/account/service/account_client.hpp"
#include "core/account/service/account_memory.hpp"
#include "core/common/blocking.hpp"
#include "core/common/error.hpp"
#include "core/common/text.hpp"
#include "core/state/state.hpp"
#include "core/record/members.hpp"

namespace corvane {

namespace asio = boost::asio;

std::vector<nlohmann::json> tunnel_chunks_of(const nlohmann::json& answer) {
    if (!answer.is_object()) return {};
    auto it = answer.find("chunks");
    if (it == answer.end() || !it->is_array()) return {};
    return std::vector<nlohmann::json>(it->begin(), it->end());
}

int64_t tunnel_chunk_seq(const nlohmann::json& chunk) {
    const nlohmann::json* seq = json_member(chunk, "seq");
    if (!seq) return 0;
    if (seq->is_number_integer()) {
        if (seq->is_number_unsigned() && seq->get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())) return 0;
        return seq->get<int64_t>();
    }
    if (seq->is_number_float()) {
        // A whole number written as a double ("3.0") still names its place. The range is checked
        // before the cast: a double beyond int64 (1e300) has no int64 to turn into.
        const double d = seq->get<double>();
        if (d >= -9.2e18 && d <= 9.2e18 && d == static_cast<double>(static_cast<int64_t>(d))) return static_cast<int64_t>(d);
    }
    return 0;
}

int tunnel_chunk_status(const nlohmann::json& chunk) {
    const nlohmann::json* status = json_member(chunk, "status");
    if (!status || !status->is_number_integer()) return 200;
    if (status->is_number_unsigned()) return static_cast<int>(status->get<uint64_t>() & 0xffffu);
    const int64_t value = status->get<int64_t>();
    return value < 0 ? 200 : static_cast<int>(static_cast<uint64_t>(value) & 0xffffu);
}

bool is_passed_header(std::string_view name) {
    return ascii_iequals(name, "content-type") || ascii_iequals(name, "cache-control") ||
           ascii_iequals(name, "content-disposition");
}

bool is_sendable_header(std::string_view name, std::string_view value) {
    static constexpr std::string_view kTokenMarks = "!#$%&'*+-.^_`|~";
    if (name.empty()) return false;
    for (unsigned char c : name)
        if (!(std::isalnum(c) || kTokenMarks.find(static_cast<char>(c)) != std::string_view::npos)) return false;
    for (unsigned char c : value)
        if ((c < 32 && c != '\t') || c == 127) return false;
    return true;
}

bool is_passable_header_value(std::string_view value) {
    for (unsigned char c : value)
        if (!(c == '\t' || (c >= 32 && c <= 126))) return false;
    return true;
}

std::vector<std::pair<std::string, std::string>> relayed_header_pairs(
    const std::vector<std::pair<std::string, std::string>>& headers) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [name, value] : headers)
        if (is_passed_header(name) && is_passable_header_value(value)) out.emplace_back(name, value);
    return out;
}

std::vector<std::pair<std::string, std::string>> relayed_header_pairs(const nlohmann::json& headers) {
    std::vector<std::pair<std::string, std::string>> out;
    if (!headers.is_object()) return out;
    for (auto it = headers.begin(); it != headers.end(); ++it)
        if (it.value().is_string() && is_passed_header(it.key())) out.emplace_back(it.key(), it.value().get<std::string>());
    return out;
}

std::vector<std::pair<std::string, std::string>> tunnel_chunk_headers(const nlohmann::json& chunk) {
    const nlohmann::json* headers = json_member(chunk, "headers");
    if (!headers) return {};
    return relayed_header_pairs(*headers);
}

std::string tunnel_chunk_body(const nlohmann::json& chunk) {
    const nlohmann::json* body = json_member(chunk, "body");
    if (!body || !body->is_string()) return {};
    return base64_decode(body->get_ref<const std::string&>()).value_or(std::string());
}

bool tunnel_chunk_done(const nlohmann::json& chunk) {
    const nlohmann::json* done = json_member(chunk, "done");
    return done && done->is_boolean() && done->get<bool>();
}

void take_tunnel_chunks(TunnelReplyState& state, const std::vector<nlohmann::json>& chunks) {
    if (chunks.empty()) {
        ++state.empty_answers;
        return;
    }
    state.empty_answers = 0;
    for (const auto& chunk : chunks) {
        state.after = std::max(state.after, tunnel_chunk_seq(chunk));
        state.pending.push_back(tunnel_chunk_body(chunk));
        if (tunnel_chunk_done(chunk)) state.done = true;
    }
}

namespace {

class TunnelReplyStream final : public ByteStream {
public:
    explicit TunnelReplyStream(TunnelReplyState state) : state_(std::move(state)) {}

    asio::awaitable<std::optional<std::string>> next_chunk() override {
        for (;;) {
            while (!state_.pending.empty()) {
                std::string piece = std::move(state_.pending.front());
                state_.pending.pop_front();
                if (!piece.empty()) co_return piece;
            }
            if (state_.done) co_return std::nullopt;
            if (state_.empty_answers >= kTunnelEmptyAnswerLimit) {
                state_.done = true;
                throw Error(kTunnelStoppedAnswering);
            }
            nlohmann::json answer;
            try {
                answer = co_await ask_more();
            } catch (...) {
                state_.done = true;
                throw;
            }
            take_tunnel_chunks(state_, tunnel_chunks_of(answer));
        }
    }

private:
    asio::awaitable<nlohmann::json> ask_more() {
        std::shared_ptr<HttpClient> client = state_.engine->account_memory->tunnel_client();
        nlohmann::json body{{"id", state_.id}, {"after", state_.after}};
        co_return co_await account_post(*client, state_.engine, *state_.blocking, "tunnel_more", std::move(body), true);
    }

    TunnelReplyState state_;
};

}  // namespace

std::unique_ptr<ByteStream> stream_tunnel_reply(TunnelReplyState state) {
    return std::make_unique<TunnelReplyStream>(std::move(state));
}

}  // namespace corvane
