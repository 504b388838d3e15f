// Every settings route of a real node against one table of bodies: what each route refuses before
// its handler runs (plain text, the reader's status, the failing member's path and place) and what
// it takes, and that a refused body changes no settings file.
#include <functional>

#include "core/common/files.hpp"
#include "core/config/config_file.hpp"
#include "core/team/agents.hpp"
#include "core/team/projects.hpp"
#include "server/node_fixture.hpp"

namespace corvane::test {
namespace {

using nlohmann::json;

// Opens the 400 refusals, where the text itself cannot be read as JSON.
const std::string kParse = "Failed to parse the request body as JSON: ";
// Opens the 422 refusals, where the JSON is sound but a member is missing, doubled, of the wrong
// type or out of range.
const std::string kShape = "Failed to deserialize the JSON body into the target type: ";

// One body and what the reader must make of it. A status of 0 says only that the body got past the
// reader: the handler may still refuse it, in JSON. For such a row the message and the place are
// not looked at.
struct Row {
    std::string body;
    int status;           // 422 or 400 for a refusal; 0 when the body reads
    std::string message;  // the reader's message, its place left out
    std::string at = "";  // the refusal's column is where the nth `at` ends; the whole body when empty
    int nth = 1;
};

// Rows run in the order written, against one node. What an accepted body saves is therefore still
// there for the rows and checks after it.
struct Route {
    std::string method;
    std::string path;
    std::vector<Row> rows;
};

// Works out the column, counted from 1, of the last character the reader had taken when it
// refused. In {"id":"a","id":"b",...} with `at` "id" in its quotes and nth 2, the second match
// starts at offset 10 and is 4 long, so the column is 14. The text of `at` has to occur nth times
// in the body, since the search result is used as it is.
size_t column_of(const Row& row) {
    // A member missing from the outermost object is noticed only at its closing brace, the last
    // byte of the body: {} gives column 2. An outermost array that is too short is likewise
    // refused at its closing bracket.
    if (row.at.empty()) return row.body.size();
    size_t found = std::string::npos;
    // The next search starts one past the last match, so the same occurrence is not counted twice.
    // Matches count from the start of the body, so text that also occurs earlier in the body needs
    // a longer `at` or a higher nth.
    for (int i = 0; i < row.nth; ++i) found = row.body.find(row.at, found == std::string::npos ? 0 : found + 1);
    return found + row.at.size();
}

// A node whose account already holds one agent and one project, so that the routes for changing
// them have something to act on. It also brings the table runner that the settings cases share.
class SettingsRecords : public NodeFixture {
protected:
    void SetUp() override {
        NodeFixture::SetUp();
        AgentSpec ann;
        ann.name = "Ann";
        // The agent and project are written straight to disk before any case calls start(), and
        // the project needs the agent's entry, so this order is fixed. The paths /api/agents/ann
        // and projects/plan in the tables rely on these two names.
        const AgentEntry agent = create_agent(paths, "ann", ann);
        create_project(agent, "plan", ProjectSpec{"Plan", "", std::nullopt, false});
    }

    // The settings files, to show that a refusal left them alone.
    std::string settings_files() {
        // Joins the files into one text that can be compared before and after a call. A missing
        // file is written as "-", so a refusal that creates a file shows up just like one that
        // changes it. The separator keeps text at the end of one file from passing for the start
        // of the next.
        std::string out;
        for (const fs::path& file : {paths.account_dir / "config.toml", paths.account_dir / "secrets.toml",
                                     paths.account_dir / "agents" / "ann" / "agent.toml",
                                     paths.account_dir / "agents" / "ann" / "projects" / "plan" / "project.toml"})
            out += read_file_if_exists(file).value_or("-") + "\n--\n";
        return out;
    }

    // Sends every row to its route and checks the answer. A refused row must match in status,
    // content type, full text and column, and must leave the settings files as they were. An
    // accepted row is checked for its content type only.
    void expect_table(const std::vector<Route>& routes) {
        for (const Route& route : routes)
            for (const Row& row : route.rows) {
                // Taken afresh for each row, because an accepted row before this one may have
                // changed the files.
                const std::string before = settings_files();
                auto reply = call(route.method, route.path, row.body);
                // Added to each failed check, since all rows share these few lines and the line
                // alone would not tell which body failed.
                const std::string where = route.method + " " + route.path + " " + row.body;
                // The reader refuses in plain text and handlers answer in JSON, whether they agree
                // or refuse, so the content type alone tells that the body got through. The file
                // comparison is skipped, as an accepted body may well be saved.
                if (row.status == 0) {
                    EXPECT_EQ(reply.header("content-type").value_or(""), "application/json") << where << "\n" << reply.body;
                    continue;
                }
                EXPECT_EQ(reply.status, row.status) << where;
                EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8") << where;
                const std::string& opening = row.status == 400 ? kParse : kShape;
                EXPECT_EQ(reply.body, opening + row.message + " at line 1 column " + std::to_string(column_of(row)))
                    << where;
                EXPECT_EQ(settings_files(), before) << where;
            }
    }
};

// Four refusals that come before any look at the members: no content type, a wrong content type,
// an empty body and one that is too long. They are the same for each route listed, so one loop
// covers them.
TEST_F(SettingsRecords, BodiesThatCannotBeReadNeverReachAHandler) {
    start();
    // One snapshot serves the whole loop, since no request in it may change anything.
    const std::string before = settings_files();
    // Readable JSON, sent without a content type: the 415 is then due to the missing header and
    // not to the text.
    const std::string body = R"({"id":"a","config":{"kind":"http"}})";
    for (const char* target : {"/api/mcp", "/api/runners", "/api/providers", "/api/account/backup/local",
                               "/api/agents/ann", "/api/storage/clear", "/api/open-url", "/api/email",
                               "/api/email/test-settings", "/api/calendars", "/api/triggers",
                               "/api/oauth/google/config", "/api/oauth/google/start", "/api/media/config",
                               "/api/phone/config", "/api/office", "/api/speech/config"}) {
        // Changing an agent is the one PUT in this list; the other targets take POST.
        const char* method = std::string_view(target) == "/api/agents/ann" ? "PUT" : "POST";
        // The body is empty here as well, yet the answer is 415 and not the 400 for empty input,
        // so the type is checked before the body.
        auto untyped = call(method, target, {}, {{"content-type", "text/plain"}});
        // A client of its own, so that the request goes out with exactly the headers given, here
        // none.
        HttpTestClient client(node->port());
        auto no_type = client.request(method, target, {}, body);
        EXPECT_EQ(no_type.status, 415) << target;
        EXPECT_EQ(no_type.body, "Expected request with `Content-Type: application/json`") << target;
        EXPECT_EQ(untyped.status, 415) << target;
        // With the right type, an empty body gets as far as the parser. Nothing has been read at
        // that point, hence column 0, which column_of would also give for an empty body.
        auto empty = client.request(method, target, {{"content-type", "application/json"}}, "");
        EXPECT_EQ(empty.status, 400) << target;
        EXPECT_EQ(empty.body, kParse + "EOF while parsing a value at line 1 column 0") << target;
        // One byte over 2 MiB, 2097153 in all. The body is nothing but spaces, which would be a
        // parse error if it were read; the 413 shows that the length is judged first.
        auto huge = call(method, target, std::string(2 * 1024 * 1024 + 1, ' '));
        EXPECT_EQ(huge.status, 413) << target;
        EXPECT_EQ(huge.body, "Failed to buffer the request body: length limit exceeded") << target;
    }
    EXPECT_EQ(settings_files(), before);
}

// Here the failing member is named by its path: config.args[1] is the second item of a list,
// counted from 0, and config.env.A is a key of a map. Words such as `http` are matched with their
// case, so `HTTP` is refused.
TEST_F(SettingsRecords, ToolServersAndModelServices) {
    start();
    // Shared by the route that saves a service and the one that tries it, which must read the same
    // record. Every row is a refusal, so neither handler runs. The row with kind null is the odd
    // one: it is a 400, placed at the n of null, column 19, where the reader expected the start of
    // a word. A null base_url is read as a value first, so it is a 422 placed after the whole
    // null.
    const std::vector<Row> provider_rows = {
        {R"({})", 422, "missing field `config`"},
        {R"({"config":{"kind":"openai_compat","base_url":"http://x"}})", 422, "config: missing field `locality`", "}"},
        {R"({"config":{"locality":"cloud"}})", 422, "config: missing field `kind`", "}"},
        {R"({"config":{"kind":"OpenAI","base_url":"x","locality":"cloud"}})", 422,
         "config.kind: unknown variant `OpenAI`, expected one of `anthropic`, `openai_compat`, `ollama`", "\"OpenAI\""},
        // null in the place of a word is no value at all to the reader.
        {R"({"config":{"kind":null,"base_url":"x","locality":"cloud"}})", 400, "config.kind: expected value",
         "\"kind\":n"},
        {R"({"config":{"kind":"ollama","base_url":null,"locality":"cloud"}})", 422,
         "config.base_url: invalid type: null, expected a string", "null"},
        {R"({"config":{"kind":"ollama","base_url":"x","locality":"Cloud"}})", 422,
         "config.locality: unknown variant `Cloud`, expected `local` or `cloud`", "\"Cloud\""},
        {R"({"config":{"kind":"ollama","base_url":"x","locality":"local","enabled":null}})", 422,
         "config.enabled: invalid type: null, expected a boolean", "null"},
        {R"({"config":{"kind":"ollama","base_url":"x","locality":"local","models":"m"}})", 422,
         "config.models: invalid type: string \"m\", expected a sequence", "\"m\""},
        {R"({"config":["ollama","x"]})", 422,
         "config: invalid length 2, expected struct ProviderConfig with 9 elements", "]"},
        {R"({"key":"k","key":"k","config":{"kind":"ollama","base_url":"x","locality":"local"}})", 422,
         "duplicate field `key`", "\"key\"", 2},
    };
    // For a member missing from config, `at` is the first closing brace, which ends the inner
    // object and not the body. The last tool server row gives the kind as an object with the word
    // as key and null as value, which reads the same as the plain word. That row saves the server
    // "b", which is looked up after the table.
    expect_table({
        {"POST", "/api/mcp", {
            {R"({"id":"a"})", 422, "missing field `config`"},
            {R"({"id":"a","config":{}})", 422, "config: missing field `kind`", "}"},
            {R"({"id":"a","config":{"kind":"sse"}})", 422, "config.kind: unknown variant `sse`, expected `stdio` or `http`", "\"sse\""},
            {R"({"id":"a","config":{"kind":"HTTP"}})", 422, "config.kind: unknown variant `HTTP`, expected `stdio` or `http`", "\"HTTP\""},
            {R"({"id":"a","config":{"kind":"http","description":null}})", 422, "config.description: invalid type: null, expected a string", "null"},
            {R"({"id":"a","config":{"kind":"http","enabled":null}})", 422, "config.enabled: invalid type: null, expected a boolean", "null"},
            {R"({"id":"a","config":{"kind":"stdio","args":["x",2]}})", 422, "config.args[1]: invalid type: integer `2`, expected a string", "2"},
            {R"({"id":"a","config":{"kind":"http","env":{"A":null}}})", 422, "config.env.A: invalid type: null, expected a string", "null"},
            {R"({"id":"a","id":"b","config":{"kind":"http"}})", 422, "duplicate field `id`", "\"id\"", 2},
            {R"({"id":"a","config":{"kind":"http","kind":"http"}})", 422, "config: duplicate field `kind`", "\"kind\"", 2},
            {R"({"id":7,"config":{"kind":"http"}})", 422, "id: invalid type: integer `7`, expected a string", "7"},
            {R"({"id":"b","config":{"kind":{"http":null}}})", 0, ""},
        }},
        {"POST", "/api/providers", provider_rows},
        {"POST", "/api/providers/test", provider_rows},
    });

    // What the tool server record takes: "kind" alone, duplicates in env keep the later value, and a
    // member it does not have leaves no trace.
    auto saved = call("POST", "/api/mcp", R"({"id":"only","config":{"kind":"http","transport":"sse","env":{"A":"secret:x","A":"secret:y"}}})");
    // Stops the case here if the save failed, as the lines below load what it stored.
    ASSERT_EQ(saved.status, 200) << saved.body;
    // Read back from disk and not from the reply, so this shows what was stored.
    const McpServerConfig only = load_app_config(paths).mcp.at("only");
    McpServerConfig expected;
    expected.kind = McpServerKind::http;
    expected.env = {{"A", "secret:y"}};
    // Compares the whole record, so the members that were not sent must have their defaults. Of
    // the doubled key A, secret:y remains: a doubled key in a map is allowed, while a doubled
    // member of the record itself is refused in the table above.
    EXPECT_EQ(only, expected);
    // Stored by the table's last tool server row, so that row must stay an accepted one that saves
    // "b".
    EXPECT_EQ(load_app_config(paths).mcp.at("b").kind, McpServerKind::http);
    // Looks at the raw text of the file, because loading it again would not show a member the
    // record does not have.
    EXPECT_EQ(read_file(paths.account_dir / "config.toml").find("transport"), std::string::npos);
    // The list also holds "b", so the item is picked out by its id. Members that were not set are
    // present, as null, empty or their default, and not left out.
    for (const json& item : json_of(call("GET", "/api/mcp")))
        if (item["id"] == "only")
            EXPECT_EQ(item["config"], json::parse(R"({"args":[],"auth":null,"command":null,"description":"","enabled":true,)"
                                                  R"("env":{"A":"secret:y"},"kind":"http","url":null})"));
}

// A member that may be left out does not thereby accept null: password, enabled and description
// are refused when null. When several required members are missing, only one is named:
// {"prompt":"p"} has no id, kind or agent, and the message speaks of id.
TEST_F(SettingsRecords, MailCalendarsAutomationsAndGoogleSignIn) {
    start();
    // Left open on purpose, without its closing brace, so that rows can add members such as auth
    // before closing it. A row that appends }} closes the account and then the body. Keep the
    // digit 7 and a quoted id out of this text: rows built on it find their column by searching
    // for those from the start of the body.
    const std::string account = R"({"address":"a@x","imap_host":"i","smtp_host":"s","user":"u","password":"")";
    // Refusals common to saving an account and trying its settings. The ports show two kinds of
    // error: 70000 is an integer but above 65535, the most a u16 holds, so it is an invalid value;
    // "993" in quotes and 465.0 are not integers at all, so they are an invalid type, even though
    // 465.0 is a whole number.
    const std::vector<Row> mail_rows = {
        {R"({"account":)" + account + "}}", 422, "missing field `id`"},
        {R"({"id":"w"})", 422, "missing field `account`"},
        {R"({"id":"w","account":{"address":"a@x","imap_host":"i","smtp_host":"s","password":""}})", 422,
         "account: missing field `user`", "}"},
        {R"({"id":"w","account":{"imap_port":70000,"address":"a@x","imap_host":"i","smtp_host":"s","user":"u","password":""}})",
         422, "account.imap_port: invalid value: integer `70000`, expected u16", "70000"},
        {R"({"id":"w","account":{"imap_port":"993","address":"a@x","imap_host":"i","smtp_host":"s","user":"u","password":""}})",
         422, "account.imap_port: invalid type: string \"993\", expected u16", "\"993\""},
        {R"({"id":"w","account":{"smtp_port":465.0,"address":"a@x","imap_host":"i","smtp_host":"s","user":"u","password":""}})",
         422, "account.smtp_port: invalid type: floating point `465.0`, expected u16", "465.0"},
        {R"({"id":"w","account":{"password":null,"address":"a@x","imap_host":"i","smtp_host":"s","user":"u"}})", 422,
         "account.password: invalid type: null, expected a string", "null"},
        {R"({"id":"w","account":{"enabled":null,"address":"a@x","imap_host":"i","smtp_host":"s","user":"u","password":""}})",
         422, "account.enabled: invalid type: null, expected a boolean", "null"},
        {R"({"id":"w","account":)" + account + R"(},"password":7})", 422,
         "password: invalid type: integer `7`, expected a string", "7"},
        {R"({"id":"w","id":"v","account":)" + account + "}}", 422, "duplicate field `id`", "\"id\"", 2},
        {R"({"id":"w","account":"x"})", 422, "account: invalid type: string \"x\", expected struct EmailAccount",
         "\"x\""},
        {R"(["w"])", 422, "invalid length 1, expected struct UpsertEmail with 3 elements"},
    };
    // Two copies, because the refusals are the same but each route needs its own accepted row.
    std::vector<Row> saving = mail_rows, trying = mail_rows;
    // A member the account does not have, transport, does not stop the body from being read.
    saving.push_back({R"({"id":"w","account":)" + account + R"(,"auth":"Google","transport":"x"}})", 0, ""});
    trying.push_back({R"({"id":"nosuch","account":)" + account + "}}", 0, ""});  // "Type the password first."
    // Several accepted rows here are then refused by the handler, as the remarks beside them say;
    // being JSON, such an answer still counts as read. A trigger's kind behaves like a service's
    // kind: null is a 400 at its first letter, and an object with null inside stands for the word.
    // Records may also be given as arrays, with members by position, and one that ends too early
    // is refused by its length.
    expect_table({
        {"POST", "/api/email", saving},
        {"POST", "/api/email/test-settings", trying},
        {"POST", "/api/calendars", {
            {R"({})", 422, "missing field `account`"},
            {R"({"password":"p"})", 422, "missing field `account`"},
            {R"({"account":{"kind":null}})", 422, "account.kind: invalid type: null, expected a string", "null"},
            {R"({"account":{"enabled":null}})", 422, "account.enabled: invalid type: null, expected a boolean", "null"},
            {R"({"account":{"url":7}})", 422, "account.url: invalid type: integer `7`, expected a string", "7"},
            {R"({"id":null,"account":{}})", 422, "id: invalid type: null, expected a string", "null"},
            {R"({"account":{},"password":false})", 422, "password: invalid type: boolean `false`, expected a string",
             "false"},
            {R"({"account":{},"account":{}})", 422, "duplicate field `account`", "\"account\"", 2},
            {R"(["x"])", 422, "invalid length 1, expected struct UpsertCalendar with 3 elements"},
            {R"({"account":{"kind":"Google"}})", 0, ""},  // a CalDAV calendar without a password
        }},
        {"POST", "/api/triggers", {
            {R"({"prompt":"p"})", 422, "missing field `id`"},
            {R"({"id":"t","agent":"ann","prompt":"p"})", 422, "missing field `kind`"},
            {R"({"id":"t","kind":"cron","agent":"ann"})", 422, "missing field `prompt`"},
            {R"({"id":"t","kind":"email","agent":"ann","prompt":"p"})", 422,
             "kind: unknown variant `email`, expected one of `cron`, `watch`, `webhook`, `mail`", "\"email\""},
            {R"({"id":"t","kind":"Cron","agent":"ann","prompt":"p"})", 422,
             "kind: unknown variant `Cron`, expected one of `cron`, `watch`, `webhook`, `mail`", "\"Cron\""},
            {R"({"id":"t","kind":null,"agent":"ann","prompt":"p"})", 400, "kind: expected value", "\"kind\":n"},
            {R"({"id":"t","kind":"cron","agent":"ann","prompt":"p","enabled":null})", 422,
             "enabled: invalid type: null, expected a boolean", "null"},
            {R"({"id":"t","kind":"cron","agent":"ann","prompt":"p","enabled":"true"})", 422,
             "enabled: invalid type: string \"true\", expected a boolean", "\"true\""},
            {R"({"id":"t","kind":"webhook","agent":"ann","prompt":"p","via_rendezvous":null})", 422,
             "via_rendezvous: invalid type: null, expected a boolean", "null"},
            {R"({"id":"t","kind":"cron","agent":"ann","prompt":"p","description":null})", 422,
             "description: invalid type: null, expected a string", "null"},
            {R"(["t",null,"cron","ann",null,null,true,null,null,null,null])", 422,
             "invalid length 11, expected struct TriggerConfig with 14 elements"},
            {R"({"id":" ","kind":{"mail":null},"agent":"ann","prompt":"p"})", 0, ""},  // "trigger id is empty"
        }},
        {"POST", "/api/oauth/google/config", {
            {R"({})", 422, "missing field `client_id`"},
            {R"({"client_id":null})", 422, "client_id: invalid type: null, expected a string", "null"},
            {R"({"client_id":"c","client_secret":1})", 422, "client_secret: invalid type: integer `1`, expected a string",
             "1"},
            {R"(["c"])", 422, "invalid length 1, expected struct GoogleCfgBody with 2 elements"},
        }},
        {"POST", "/api/oauth/google/start", {
            {R"({})", 422, "missing field `account`"},
            {R"({"account":7})", 422, "account: invalid type: integer `7`, expected a string", "7"},
            {R"({"account":"nosuch"})", 0, ""},  // "save the account first, then sign in"
        }},
    });
}

// The failing members lie deeper here, up to config.cloud.image.secret, and the path must name
// each step down to them. Number members are refused by range and by type in different words,
// depending on the width of the member.
TEST_F(SettingsRecords, MediaPhoneOfficeAndSpeech) {
    start();
    // In {"config":{"cloud":{"image":{}}}} the missing service is reported at column 30, the first
    // closing brace, though the body is 33 long. For a phone rule, 256 is one above what a u8
    // holds, -1 is out of range for u8 and u32 alike, and 1.5 is the wrong type. A rule may be an
    // array: [] is refused for want of its first member, while ["ann"] is accepted, so the agent
    // alone is enough and the other members fall back to defaults.
    expect_table({
        {"POST", "/api/media/config", {
            {R"({})", 422, "missing field `config`"},
            {R"({"config":{"timeout_secs":null}})", 422, "config.timeout_secs: invalid type: null, expected u64", "null"},
            {R"({"config":{"timeout_secs":-1}})", 422, "config.timeout_secs: invalid value: integer `-1`, expected u64",
             "-1"},
            {R"({"config":{"timeout_secs":"60"}})", 422,
             "config.timeout_secs: invalid type: string \"60\", expected u64", "\"60\""},
            {R"({"config":{"share":null}})", 422, "config.share: invalid type: null, expected a boolean", "null"},
            {R"({"config":{"cloud":{"image":{}}}})", 422, "config.cloud.image: missing field `service`", "}"},
            {R"({"config":{"cloud":{"image":{"service":"openai","secret":null}}}})", 422,
             "config.cloud.image.secret: invalid type: null, expected a string", "null"},
            {R"({"config":{"cloud":{"image":[]}}})", 422,
             "config.cloud.image: invalid length 0, expected struct CloudMedia with 4 elements", "]"},
            {R"({"config":{"custom":[{"repo":"a/b","kind":"image"}]}})", 422, "config.custom[0]: missing field `label`",
             "}"},
            {R"({"config":{"custom":[{"repo":"a/b","kind":"image","label":"B","size_gb":"1"}]}})", 422,
             "config.custom[0].size_gb: invalid type: string \"1\", expected f32", "\"1\""},
            {R"({"config":{"on":{"image":5}}})", 422, "config.on.image: invalid type: integer `5`, expected a string",
             "5"},
            {R"({"config":{},"images_key":3})", 422, "images_key: invalid type: integer `3`, expected a string", "3"},
            {R"({"config":{"image_model":null},"images_key":null})", 0, ""},
        }},
        {"POST", "/api/phone/config", {
            {R"({})", 422, "missing field `config`"},
            {R"({"config":{"voice":null}})", 422, "config.voice: invalid type: null, expected a string", "null"},
            {R"({"config":{"auto_reply_sms":null}})", 422, "config.auto_reply_sms: invalid type: null, expected a boolean",
             "null"},
            {R"({"config":{"numbers":[15550001]}})", 422,
             "config.numbers[0]: invalid type: integer `15550001`, expected a string", "15550001"},
            {R"({"config":{"rules":[{"kind":"calls"}]}})", 422, "config.rules[0]: missing field `agent`", "}"},
            {R"({"config":{"rules":[[]]}})", 422,
             "config.rules[0]: invalid length 0, expected struct PhoneRule with 10 elements", "]"},
            {R"({"config":{"rules":[{"agent":"ann","days":[1,256]}]}})", 422,
             "config.rules[0].days[1]: invalid value: integer `256`, expected u8", "256"},
            {R"({"config":{"rules":[{"agent":"ann","days":[-1]}]}})", 422,
             "config.rules[0].days[0]: invalid value: integer `-1`, expected u8", "-1"},
            {R"({"config":{"rules":[{"agent":"ann","weight":-1}]}})", 422,
             "config.rules[0].weight: invalid value: integer `-1`, expected u32", "-1"},
            {R"({"config":{"rules":[{"agent":"ann","weight":1.5}]}})", 422,
             "config.rules[0].weight: invalid type: floating point `1.5`, expected u32", "1.5"},
            {R"({"config":{},"api_key":false})", 422, "api_key: invalid type: boolean `false`, expected a string", "false"},
            {R"({"config":{"rules":[["ann"]],"voice":""}})", 0, ""},
        }},
        {"POST", "/api/office", {
            {R"({"key":"k"})", 422, "missing field `config`"},
            {R"({"config":{"enabled":"yes"}})", 422, "config.enabled: invalid type: string \"yes\", expected a boolean",
             "\"yes\""},
            {R"({"config":{"address":7}})", 422, "config.address: invalid type: integer `7`, expected a string", "7"},
            {R"({"config":{},"clear_key":null})", 422, "clear_key: invalid type: null, expected a boolean", "null"},
            {R"({"config":{},"key":1})", 422, "key: invalid type: integer `1`, expected a string", "1"},
            {R"({"config":{"address":"ftp://x"}})", 0, ""},  // the address refusal
        }},
        {"POST", "/api/speech/config", {
            {R"({"stt_key":"k"})", 422, "missing field `config`"},
            {R"({"config":{"stt_kind":1}})", 422, "config.stt_kind: invalid type: integer `1`, expected a string", "1"},
            {R"({"config":"engine"})", 422, "config: invalid type: string \"engine\", expected struct SpeechConfig",
             "\"engine\""},
            {R"({"config":{},"tts_key":true})", 422, "tts_key: invalid type: boolean `true`, expected a string", "true"},
            {R"({"config":{"tts_kind":"a","tts_kind":"b"}})", 422, "config: duplicate field `tts_kind`", "\"tts_kind\"", 2},
            {R"({"config":{"stt_kind":"Engine","tts_kind":null}})", 0, ""},
        }},
    });
}

// The remaining records, and the difference between a member that may be null and one that may
// only be left out. For an agent, locality and folders accept null, while role, summary and tools
// refuse it. For a project, default_model accepts null and description does not.
TEST_F(SettingsRecords, AgentsProjectsRunnersBackupsVariantsAndLoads) {
    start();
    // In a length error the number is the position at which a required member was missing, not the
    // size of the array. ["r"] for a runner has one item; the name at position 1 may be left out,
    // the command at position 2 may not, so the message says length 2. The rows for 4294967296 are
    // one above the largest u32. The rows for deleting ann must all stay refusals: the check after
    // the table loads the project through her.
    expect_table({
        {"PUT", "/api/agents/ann", {
            {R"({})", 422, "missing field `name`"},
            {R"({"name":null})", 422, "name: invalid type: null, expected a string", "null"},
            {R"({"name":"A","role":null})", 422, "role: invalid type: null, expected a string", "null"},
            {R"({"name":"A","summary":null})", 422, "summary: invalid type: null, expected a string", "null"},
            {R"({"name":"A","locality":"Local"})", 422, "locality: unknown variant `Local`, expected `local` or `cloud`", "\"Local\""},
            {R"({"name":"A","tools":null})", 422, "tools: invalid type: null, expected a sequence", "null"},
            {R"({"name":"A","directs":[1]})", 422, "directs[0]: invalid type: integer `1`, expected a string", "1"},
            {R"({"name":"A","can_read_team_memory":"false"})", 422,
             "can_read_team_memory: invalid type: string \"false\", expected a boolean", "\"false\""},
            {R"([])", 422, "invalid length 0, expected struct AgentSpec with 15 elements"},
            {R"({"name":"Ann","locality":null,"folders":null,"slug":"x"})", 0, ""},
        }},
        {"POST", "/api/agents", {
            {R"({"spec":{"name":"B"}})", 422, "missing field `slug`"},
            {R"({"slug":"b","spec":{}})", 422, "spec: missing field `name`", "}"},
            {R"({"slug":"b","spec":{"name":"B","folders":[7]}})", 422, "spec.folders[0]: invalid type: integer `7`, expected a string", "7"},
        }},
        {"POST", "/api/agents/ann/delete", {
            {R"({"projects":{"plan":1}})", 422, "projects.plan: invalid type: integer `1`, expected a string", "1"},
            {R"({"chats":null})", 422, "chats: invalid type: null, expected a map", "null"},
            {R"({"memory_to":3})", 422, "memory_to: invalid type: integer `3`, expected a string", "3"},
        }},
        {"PUT", "/api/agents/ann/projects/plan", {
            {R"({})", 422, "missing field `name`"},
            {R"([])", 422, "invalid length 0, expected struct ProjectSpec with 4 elements"},
            {R"({"name":"P","description":null})", 422, "description: invalid type: null, expected a string", "null"},
            {R"({"name":"P","archived":"true"})", 422, "archived: invalid type: string \"true\", expected a boolean", "\"true\""},
            {R"({"name":"Plan","default_model":null})", 0, ""},
        }},
        {"POST", "/api/runners", {
            {R"({"id":"r"})", 422, "missing field `command`"},
            {R"({"command":"c"})", 422, "missing field `id`"},
            {R"({"id":"r","command":"c","name":null})", 422, "name: invalid type: null, expected a string", "null"},
            {R"({"id":"r","command":"c","env":{"A":1}})", 422, "env.A: invalid type: integer `1`, expected a string", "1"},
            {R"({"id":"r","command":"c","autostart":null})", 422, "autostart: invalid type: null, expected a boolean", "null"},
            {R"(["r",null,"c"])", 422, "[1]: invalid type: null, expected a string", "null"},
            {R"(["r"])", 422, "invalid length 2, expected struct RunnerConfig with 9 elements"},
        }},
        {"POST", "/api/account/backup/local", {
            {R"({"every_minutes":4294967296})", 422, "every_minutes: invalid value: integer `4294967296`, expected u32", "4294967296"},
            {R"({"keep":-1})", 422, "keep: invalid value: integer `-1`, expected u32", "-1"},
            {R"({"keep":"5"})", 422, "keep: invalid type: string \"5\", expected u32", "\"5\""},
            {R"({"keep":2.5})", 422, "keep: invalid type: floating point `2.5`, expected u32", "2.5"},
            {R"({"enabled":null})", 422, "enabled: invalid type: null, expected a boolean", "null"},
            {R"({"include":[1]})", 422, "include[0]: invalid type: integer `1`, expected a string", "1"},
        }},
        {"POST", "/api/local/variants", {
            {R"({"base_file":"m.gguf"})", 422, "missing field `name`"},
            {R"({"name":"a"})", 422, "missing field `base_file`"},
            {R"({"name":"a","base_file":"m.gguf","ctx":4294967296})", 422, "ctx: invalid value: integer `4294967296`, expected u32", "4294967296"},
            {R"({"name":"a","base_file":"m.gguf","ctx":-1})", 422, "ctx: invalid value: integer `-1`, expected u32", "-1"},
            {R"({"name":"a","base_file":"m.gguf","ctx":8192.5})", 422, "ctx: invalid type: floating point `8192.5`, expected u32", "8192.5"},
            {R"({"name":"a","base_file":"m.gguf","temperature":"0.7"})", 422,
             "temperature: invalid type: string \"0.7\", expected f32", "\"0.7\""},
            {R"({"name":"a","base_file":"m.gguf","system":null})", 422, "system: invalid type: null, expected a string", "null"},
            {R"([])", 422, "invalid length 0, expected struct Variant with 9 elements"},
            {R"(["a"])", 422, "invalid length 2, expected struct Variant with 9 elements"},
        }},
        {"POST", "/api/load-file", {
            {R"({"what":"runner"})", 422, "missing field `path`"},
            {R"({"path":"/x"})", 422, "missing field `what`"},
            {R"({"what":"library-model","path":"/x","files":[{"size_bytes":1}]})", 422, "files[0]: missing field `file`", "}"},
            {R"({"what":"library-model","path":"/x","files":[{"file":"m","size_bytes":-1}]})", 422,
             "files[0].size_bytes: invalid value: integer `-1`, expected u64", "-1"},
            {R"({"what":"runner","path":"/x","id":null})", 422, "id: invalid type: null, expected a string", "null"},
            {R"(["runner"])", 422, "invalid length 1, expected struct LoadReq with 6 elements"},
        }},
        {"POST", "/api/training/start", {
            {R"({"name":"x","start_file":"m"})", 422, "missing field `dataset`"},
            {R"({"start_file":"m","dataset":"d"})", 422, "missing field `name`"},
            {R"({"name":"x","start_file":"m","dataset":"d","epochs":"3"})", 422,
             "epochs: invalid type: string \"3\", expected f64", "\"3\""},
            {R"({"name":"x","start_file":"m","dataset":"d","rank":16.0})", 422,
             "rank: invalid type: floating point `16.0`, expected u32", "16.0"},
            {R"({"name":"x","start_file":"m","dataset":"d","rank":"16"})", 422,
             "rank: invalid type: string \"16\", expected u32", "\"16\""},
            {R"({"name":"x","start_file":"m","dataset":"d","keep_adapter":null})", 422,
             "keep_adapter: invalid type: null, expected a boolean", "null"},
            {R"(["x","m"])", 422, "invalid length 2, expected struct TrainRequest with 9 elements"},
        }},
    });

    // The project body holding only a name stores its defaults, archived off.
    auto project = call("PUT", "/api/agents/ann/projects/plan", R"({"name":"Plan B"})");
    // The reply's body is shown when the save fails, as the next line could not say why.
    ASSERT_EQ(project.status, 200) << project.body;
    // The name in the record changes to "Plan B", but the project is still found under "plan", the
    // name in the path. The description is stored as empty and the model as none.
    EXPECT_EQ(load_project(load_agent(paths, "ann"), "plan").spec, (ProjectSpec{"Plan B", "", std::nullopt, false}));
    // A runner whose command is empty passes the reader and is refused by the route.
    auto runner = call("POST", "/api/runners", R"({"id":"r","command":""})");
    // The same status as for text that is not JSON; what tells the two apart is the form, here the
    // node's own JSON error and there plain text. A body without any command would have been a 422
    // from the reader.
    EXPECT_EQ(runner.status, 400);
    EXPECT_EQ(runner.body, R"({"error":"id and command are required"})");
}

}  // namespace
}  // namespace corvane::test
