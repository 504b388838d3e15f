#include "core/connectors/mail_transfer.hpp"

#include <curl/curl.h>

#include <cstdlib>

#include <fmt/format.h>

#include "core/common/env_settings.hpp"
#include "core/common/error.hpp"
#include "core/common/text.hpp"
#include "core/connectors/imap_answer.hpp"

namespace corvane {

namespace {

constexpr std::chrono::seconds kConnectLimit{20};

void curl_ready() {
    static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (rc != CURLE_OK) throw Error(std::string("mail client: ") + curl_easy_strerror(rc));
}

}  // namespace

struct MailTransfer::State {
    CURL* easy = nullptr;
    CURLU* url = nullptr;
    char errbuf[CURL_ERROR_SIZE] = {};
    Protocol protocol = Protocol::imap;
    std::string answer;
    std::optional<std::string> refusal;
    std::string command;          // the word of the last command sent (never its arguments)
    std::string refused_command;  // the word of the command the refusal answered
    std::chrono::steady_clock::time_point deadline;

    // Every line the server sends is kept, from the last command this side sent on; what this side
    // sends (commands with passwords, message bytes) is never kept.
    static int on_debug(CURL*, curl_infotype type, char* data, size_t size, void* user) {
        auto* self = static_cast<State*>(user);
        const std::string_view line(data, size);
        if (type == CURLINFO_HEADER_OUT) {
            self->answer.clear();
            // IMAP "<tag> <WORD> ...", SMTP "<WORD> ...": only the word is kept.
            std::string_view rest = line;
            if (self->protocol == Protocol::imap) {
                const size_t space = line.find(' ');
                rest = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
            }
            if (!rest.empty()) self->command = ascii_lower(rest.substr(0, rest.find_first_of(" :\r\n")));
        } else if (type == CURLINFO_HEADER_IN) {
            self->answer.append(line);
            std::optional<std::string> refused;
            if (self->protocol == Protocol::imap) refused = imap_refusal_text(line);
            else if (!line.empty() && (line.front() == '4' || line.front() == '5'))
                refused = std::string(trim_ascii(line));  // an SMTP reply of failure, its last line
            if (refused) {
                self->refusal = std::move(refused);
                self->refused_command = self->command;
            }
        }
        return 0;
    }

    // The time left of the whole exchange, at least one millisecond.
    long left_ms() const {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        return std::max<long>(1, static_cast<long>(left.count()));
    }
    // The same in whole seconds, rounded up, for libcurl's wait on each server answer.
    long left_seconds() const { return (left_ms() + 999) / 1000; }
};

void refuse_line_breaks(std::string_view text, std::string_view what) {
    if (text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
        throw Error(fmt::format("{} cannot hold a line break", what));
}

MailTransfer::MailTransfer(Protocol protocol, const std::string& host, uint16_t port, uint16_t implicit_tls_port,
                           const std::string& path, std::chrono::milliseconds whole_limit)
    : state_(std::make_unique<State>()) {
    curl_ready();
    State& s = *state_;
    s.protocol = protocol;
    s.deadline = std::chrono::steady_clock::now() + whole_limit;
    s.easy = curl_easy_init();
    s.url = curl_url();
    if (!s.easy || !s.url) throw Error("mail client: cannot create a connection");
    const bool implicit = port == implicit_tls_port;
    const char* scheme = protocol == Protocol::imap ? (implicit ? "imaps" : "imap") : (implicit ? "smtps" : "smtp");
    // The address is put together from its parts, so that no host or mailbox name can change what
    // the address says.
    const std::string port_text = std::to_string(port);
    std::string encoded_path = "/";
    encoded_path += percent_encode(path);
    if (curl_url_set(s.url, CURLUPART_SCHEME, scheme, 0) != CURLUE_OK ||
        curl_url_set(s.url, CURLUPART_HOST, host.c_str(), 0) != CURLUE_OK ||
        curl_url_set(s.url, CURLUPART_PORT, port_text.c_str(), 0) != CURLUE_OK ||
        curl_url_set(s.url, CURLUPART_PATH, encoded_path.c_str(), 0) != CURLUE_OK)
        throw Error(fmt::format("'{}' is not a server name", utf8_lossy(host)));
    CURL* e = s.easy;
    curl_easy_setopt(e, CURLOPT_CURLU, s.url);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, scheme);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, s.errbuf);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::chrono::milliseconds(kConnectLimit).count()));
    curl_easy_setopt(e, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(e, CURLOPT_DEBUGFUNCTION, &State::on_debug);
    curl_easy_setopt(e, CURLOPT_DEBUGDATA, &s);
    // Whole answer lines reach the reader: a listing's UIDs stand on one line.
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, static_cast<long>(CURL_MAX_READ_SIZE));
    if (!implicit) curl_easy_setopt(e, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    if (const char* ca = env_text("MG_CA_FILE"); ca && *ca) {
        curl_easy_setopt(e, CURLOPT_CAINFO, ca);
        curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    }
    // No body of a command goes to standard output.
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t n, void*) { return size * n; });
}

MailTransfer::~MailTransfer() {
    if (!state_) return;
    // The goodbye (LOGOUT, QUIT) waits no longer than what is left of the exchange.
    if (state_->easy) {
        curl_easy_setopt(state_->easy, CURLOPT_SERVER_RESPONSE_TIMEOUT, state_->left_seconds());
        curl_easy_cleanup(state_->easy);
    }
    if (state_->url) curl_url_cleanup(state_->url);
}

void MailTransfer::password(const std::string& user, const std::string& secret, const std::string& mechanisms) {
    curl_easy_setopt(state_->easy, CURLOPT_USERNAME, user.c_str());
    curl_easy_setopt(state_->easy, CURLOPT_PASSWORD, secret.c_str());
    if (!mechanisms.empty()) curl_easy_setopt(state_->easy, CURLOPT_LOGIN_OPTIONS, mechanisms.c_str());
}

void MailTransfer::bearer(const std::string& user, const std::string& token) {
    curl_easy_setopt(state_->easy, CURLOPT_USERNAME, user.c_str());
    curl_easy_setopt(state_->easy, CURLOPT_XOAUTH2_BEARER, token.c_str());
    curl_easy_setopt(state_->easy, CURLOPT_LOGIN_OPTIONS, "AUTH=XOAUTH2");
}

void* MailTransfer::handle() const { return state_->easy; }

int MailTransfer::perform() {
    State& s = *state_;
    if (std::chrono::steady_clock::now() >= s.deadline) return CURLE_OPERATION_TIMEDOUT;
    s.errbuf[0] = '\0';
    const long left = s.left_ms();
    curl_easy_setopt(s.easy, CURLOPT_TIMEOUT_MS, left);
    curl_easy_setopt(s.easy, CURLOPT_SERVER_RESPONSE_TIMEOUT, s.left_seconds());
    return curl_easy_perform(s.easy);
}

const std::string& MailTransfer::answer() const { return state_->answer; }

const std::optional<std::string>& MailTransfer::refusal() const { return state_->refusal; }

const std::string& MailTransfer::refused_command() const { return state_->refused_command; }

std::string MailTransfer::error_text(int code) const {
    if (code == CURLE_OPERATION_TIMEDOUT) return kMailTimeoutText;
    if (state_->errbuf[0]) return state_->errbuf;
    return curl_easy_strerror(static_cast<CURLcode>(code));
}

}  // namespace corvane
