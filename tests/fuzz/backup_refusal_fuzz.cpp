// The account service's refusals of a cloud backup: the text of a refused download, and the text of
// a refused piece of an upload, which the node also keeps in the settings as the last backup's
// error. The first byte picks the refusal (its low bit) and, for a piece, its number; the rest is
// the answer's body.
//
// Properties: nothing throws; a download's refusal is the body's "error" text when the body is a
// JSON object holding one, "unexpected answer from the sign-in service" for a body that is not JSON,
// "sign-in service error" otherwise; a piece's refusal names its piece, is UTF-8, and as the last
// backup's error the settings write it and read it back as it was.
#include <nlohmann/json.hpp>

#include "core/account/service/account_client.hpp"
#include "core/backup/cloud_backups.hpp"
#include "core/common/json_strict.hpp"
#include "core/common/text.hpp"
#include "core/config/records.hpp"
#include "fuzz/fuzz_support.hpp"

namespace corvane::fuzz {
namespace {

void download(std::string_view body) {
    std::string text;
    try {
        text = backup_refusal_text(body);
    } catch (const std::exception& e) {
        broken("the download refusal reader threw", e.what());
    }
    const nlohmann::json value = try_parse_json_strict(body);
    std::string expected = kAccountServiceError;
    if (value.is_discarded()) expected = kUnexpectedAccountAnswer;
    else if (value.is_object() && value.contains("error") && value["error"].is_string()) expected = value["error"];
    if (text != expected) broken("a download refusal other than the service's", text);
}

void piece(uint64_t index, std::string_view body) {
    std::string text;
    try {
        text = backup_piece_refusal_text(index, body);
    } catch (const std::exception& e) {
        broken("the piece refusal reader threw", e.what());
    }
    if (!text.starts_with("backup upload failed on part " + std::to_string(index) + ": "))
        broken("a piece refusal that does not name its piece", text);
    if (!utf8_valid(text)) broken("a piece refusal that is not UTF-8", text);
    AppConfig config;
    config.account.last_backup_error = text;
    std::string written;
    try {
        written = app_config_to_toml(config);
    } catch (const std::exception& e) {
        broken("the settings with the piece refusal could not be written", e.what());
    }
    try {
        const AppConfig again = app_config_from_toml(written);
        if (again.account.last_backup_error != text) broken("the last backup's error read back otherwise", written);
    } catch (const std::exception& e) {
        broken("the settings with the piece refusal do not read back", e.what());
    }
}

}  // namespace

void one_input(uint8_t choice, std::string_view rest) {
    if (choice & 1) download(rest);
    else piece(choice >> 1, rest);
}

}  // namespace corvane::fuzz
