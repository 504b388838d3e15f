/*
 * Fixes the exact text that records take as TOML and JSON, and the wording of the errors when a
 * read is refused. Most tests parse a short document, compare fields or whole records, and write
 * the result out again, so that defaults, key order and dropped keys show up in the written text.
 * The whole configuration goes through app_config_from_toml and app_config_to_toml, agent and
 * project specs through pairs of their own, and JSON mostly through record_to_json and
 * record_from_json_text. Changing a default, a field's place or a message here means changing the
 * expected text with it.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/config/records.hpp"
#include "core/record/record_io.hpp"
#include "core/common/error.hpp"
#include "support/settings.hpp"

namespace corvane {
namespace {

// The smallest configuration these tests read: node with both its required fields. Order matters
// when adding to it: root keys go in front, because a key after the [node] header would belong to
// node, while new tables go behind.
constexpr const char* kMinimal = "[node]\nid = \"abc\"\nname = \"Box\"\n";

// The message after the positioned header of a TOML read error ("" when the read succeeds).
std::string read_error(const std::string& doc) {
    try {
        app_config_from_toml(doc);
        return "";
    } catch (const Error& e) {
        std::string text = e.what();
        EXPECT_EQ(text.rfind("TOML parse error at line ", 0), 0u) << text;
        // The last line holds the message.
        text.pop_back();
        // The error ends in a line break. With that one dropped, the text after the last remaining
        // break is the message, such as missing field and the field's name.
        return text.substr(text.rfind('\n') + 1);
    }
}

TEST(ConfigRecords, MinimalFileGainsEveryDefaultSectionWhenWritten) {
    const AppConfig c = app_config_from_toml(kMinimal);
    EXPECT_EQ(c.node.id, "abc");
    // An absent server stays absent and is not written below, while sections such as sync and
    // media come out in full.
    EXPECT_FALSE(c.server.has_value());
    EXPECT_EQ(c.phone.provider, "");       // no [phone] at all: empty texts
    EXPECT_FALSE(c.phone.auto_reply_sms);  // and no automatic replies
    EXPECT_EQ(c.media.timeout_secs, 1200u);
    // The root arrays come before the first table header, since TOML would otherwise take them as
    // keys of that table. Unset optional values are not written, which is why speech is a bare
    // header.
    EXPECT_EQ(app_config_to_toml(c),
              "runners = []\n"
              "triggers = []\n\n"
              "[node]\nid = \"abc\"\nname = \"Box\"\n\n"
              "[sync]\nenabled = true\ninterval_secs = 30\npeers = []\n\n"
              "[speech]\n\n"
              "[phone]\nenabled = false\nprovider = \"\"\nnumbers = []\nrules = []\noutbound_agents = []\n"
              "voice = \"\"\ntranscription_engine = \"\"\nauto_reply_sms = false\n\n"
              "[media]\ntimeout_secs = 1200\ncustom = []\nshare = true\ndefaults_fixed = false\n\n"
              "[media.on]\n\n[media.cloud]\n\n"
              "[account]\nservice_url = \"" +
                  default_account_service_url() +
                  "\"\nshare_chats = false\nreport_errors = false\npending = false\nskipped = false\n"
                  "backup = false\n\n"
                  "[account.local_backup]\nenabled = false\nevery_minutes = 1440\ninclude = []\nkeep = 5\n\n"
                  "[tools]\nroots = []\nweb_local = false\n\n[mcp]\n\n[email]\n\n[calendars]\n\n[providers]\n\n"
                  "[office]\naddress = \"http://localhost:8080\"\nenabled = false\n");
}

// A section that is present but empty is not the same as one that is missing. Here phone gets a
// provider, a voice and automatic replies; in the test above, without a phone section, those are
// empty or off. The email entry spells out its address, hosts, user and password and takes the
// rest from defaults.
TEST(ConfigRecords, EmptySectionsTakeTheRecordDefaults) {
    const AppConfig c = app_config_from_toml(std::string(kMinimal) +
                                             "[phone]\n[server]\n[office]\n[calendars.c]\n"
                                             "[email.e]\naddress = \"a\"\nimap_host = \"i\"\nsmtp_host = \"s\"\n"
                                             "user = \"u\"\npassword = \"p\"\n");
    EXPECT_EQ(c.phone.provider, "telnyx");
    EXPECT_EQ(c.phone.voice, "female");
    EXPECT_EQ(c.phone.transcription_engine, "Telnyx");
    EXPECT_TRUE(c.phone.auto_reply_sms);
    EXPECT_EQ(c.server, ServerConfig{});
    EXPECT_EQ(c.office.address, "http://localhost:8080");
    EXPECT_EQ(c.calendars.at("c").kind, "caldav");
    EXPECT_TRUE(c.calendars.at("c").enabled);
    const EmailAccount& e = c.email.at("e");
    EXPECT_EQ(e.imap_port, 993);
    EXPECT_EQ(e.smtp_port, 465);
    EXPECT_EQ(e.auth, "password");
    EXPECT_TRUE(e.enabled);
    // An empty [server] is written back in full; a date-time reads like an empty table.
    EXPECT_NE(app_config_to_toml(c).find("[server]\nbind = \"0.0.0.0\"\nport = 7788\nrequire_auth = false\n"),
              std::string::npos);
    EXPECT_EQ(app_config_from_toml("server = 1979-05-27T07:32:00Z\n" + std::string(kMinimal)).server, ServerConfig{});
    // An array can stand in for a table, filling the fields by position: bind, port, require_auth.
    EXPECT_EQ(app_config_from_toml("server = [\"127.0.0.1\", 9000, true]\n" + std::string(kMinimal)).server,
              (ServerConfig{"127.0.0.1", 9000, true}));
}

TEST(ConfigRecords, FullConfigurationRoundTrips) {
    AppConfig c = app_config_from_toml(kMinimal);
    // Set but empty, which differs from unset. The written file has to keep the key, or the value
    // would read back as unset and the records would not be equal. default_model and compact_at
    // below test the same.
    c.sync.relay_url = "";
    c.sync.peers = {PeerConfig{"p1", "One", {"10.0.0.2:7788"}}, PeerConfig{"p2", "", {}}};
    c.speech.tts_kind = "engine";
    // Replaces the blank phone values of a missing section with the record defaults before rules
    // are added.
    c.phone = PhoneConfig{};
    c.phone.rules = {PhoneRule{"ann", "day", "calls", "08:00-17:00", "Europe/Oslo", {1, 2}, {"+47"}, {}, "g", 0}};
    c.media.custom = {CustomMedia{"a/b", "image", "Pic", "mit", 12.3f, 0.1f, true}};
    c.media.on = {{"video", "n2"}, {"image", "n1"}};
    c.media.cloud["video"] = CloudMedia{"fal", "", "", ""};
    c.runners = {RunnerConfig{"r1", "Runner", "/bin/x", {"-a", "b"}, "~/w", {{"A", "1"}}, true, "http://h", ""}};
    c.training_python = "/usr/bin/python3";
    c.account.name = "Ann";
    c.account.local_backup.folder = "/backups";
    c.account.local_backup.include = {"agents", "chats"};
    c.tools.roots = {"/home/ann/a", "/home/ann/b"};
    McpServerConfig mcp;
    mcp.kind = McpServerKind::http;
    mcp.url = "http://127.0.0.1:9/mcp";
    mcp.env = {{"Z", "1"}, {"A", "secret:x"}};
    c.mcp["srv"] = mcp;
    TriggerConfig t;
    t.id = "t1";
    t.kind = TriggerKind::webhook;
    t.agent = "ann";
    t.prompt = "Do {{body}}";
    t.token = "secret:hook_t1_token";
    c.triggers = {t};
    // The first field is the label: unset here, Work in the next entry. b is added before a, so
    // insertion order and key order differ.
    c.email["b"] = EmailAccount{std::nullopt, "b@x", "imap", 993, "smtp", 465, "b", "secret:p", "password", true, ""};
    c.email["a"] = EmailAccount{"Work", "a@x", "imap", 1, "smtp", 2, "a", "pw", "google", false, "A"};
    c.calendars["cal"] = CalendarAccount{};
    c.server = ServerConfig{"::", 8000, true};
    c.providers["b"] = test::local_ollama_provider();
    c.providers["a"] = ProviderConfig{ProviderKind::anthropic, "https://api", Locality::cloud, "", {"m1", "m2"}, "L",
                                      "anthropic", "ws", false};
    c.office.enabled = true;
    c.default_model = "";
    c.compact_at = 0;

    const std::string text = app_config_to_toml(c);
    // Two checks that catch different slips: the record must come back equal, and writing it again
    // must give the same text.
    EXPECT_EQ(app_config_from_toml(text), c);
    EXPECT_EQ(app_config_to_toml(app_config_from_toml(text)), text);
    // Sorted maps come out in ascending key order; single floats widened; two roots on four lines.
    EXPECT_LT(text.find("[providers.a]"), text.find("[providers.b]"));
    EXPECT_LT(text.find("[email.a]"), text.find("[email.b]"));
    // The floats are widened to double before writing, so 12.3f shows the digits of the nearest
    // single float. Reading narrows them to the same value, which keeps the records equal.
    EXPECT_NE(text.find("size_gb = 12.300000190734863\npart_gb = 0.10000000149011612\n"), std::string::npos);
    EXPECT_NE(text.find("roots = [\n    \"/home/ann/a\",\n    \"/home/ann/b\",\n]\n"), std::string::npos);
    EXPECT_NE(text.find("[media.on]\nimage = \"n1\"\nvideo = \"n2\"\n"), std::string::npos);
    EXPECT_NE(text.find("[mcp.srv.env]\nA = \"secret:x\"\nZ = \"1\"\n"), std::string::npos);
    // The limit of 200 makes rfind accept a match that begins within the first 201 characters, so
    // compact_at has to stand near the top of the file.
    EXPECT_EQ(text.rfind("compact_at = 0\n", 200) != std::string::npos, true);
    EXPECT_NE(text.find("default_model = \"\"\n"), std::string::npos);
    EXPECT_NE(text.find("[email.b]\naddress = \"b@x\"\n"), std::string::npos);  // no label key
}

TEST(ConfigRecords, UnknownKeysCommentsAndInlineTablesAreNotKept) {
    // Unknown keys are accepted at the root, in a known table and inside an inline table, but the
    // record has nowhere to hold them. Reading a file and writing it back therefore drops them
    // along with the comments.
    const AppConfig c = app_config_from_toml(
        "# my notes\ntheme = \"dark\"\n[node]\nid = \"abc\"\nname = \"Box\"\nextra = 1\n[extra]\nx = 1\n"
        "[providers]\nollama = { kind = \"ollama\", base_url = \"u\", locality = \"local\", colour = \"red\" }\n");
    const std::string text = app_config_to_toml(c);
    EXPECT_EQ(text.find("theme"), std::string::npos);
    EXPECT_EQ(text.find("extra"), std::string::npos);
    EXPECT_EQ(text.find("colour"), std::string::npos);
    EXPECT_EQ(text.find("#"), std::string::npos);
    EXPECT_NE(text.find("[providers.ollama]\nkind = \"ollama\"\nbase_url = \"u\"\nlocality = \"local\"\nmodels = []\n"
                        "enabled = true\n"),
              std::string::npos);
}

// A number outside the field's range is an invalid value, and one of another kind an invalid type:
// for a u8, 256 and -1 are the former, 80.0 and a quoted 80 the latter. When several fields are
// missing, the first in field order is named, so a provider with just a kind reports base_url and
// not locality.
TEST(ConfigRecords, ReadErrorsNameWhatIsWrong) {
    const std::string node = kMinimal;
    // Records may also come as arrays, where too few elements are refused with the expected count.
    // A date stands for an empty table, so it fails on a required field instead of on its type.
    struct Case {
        std::string doc;
        std::string message;
    } cases[] = {
        {"[server]\nport = 1\n", "missing field `node`"},
        {"[node]\nid = \"a\"\n", "missing field `name`"},
        {"compact_at = 256\n" + node, "invalid value: integer `256`, expected u8"},
        {"compact_at = -1\n" + node, "invalid value: integer `-1`, expected u8"},
        {"compact_at = 80.0\n" + node, "invalid type: floating point `80.0`, expected u8"},
        {"compact_at = \"80\"\n" + node, "invalid type: string \"80\", expected u8"},
        {node + "[server]\nport = \"7788\"\n", "invalid type: string \"7788\", expected u16"},
        {node + "[server]\nport = 70000\n", "invalid value: integer `70000`, expected u16"},
        {node + "[sync]\ninterval_secs = -5\n", "invalid value: integer `-5`, expected u64"},
        {node + "[tools]\nroots = \"/home\"\n", "invalid type: string \"/home\", expected a sequence"},
        {"server = \"x\"\n" + node, "invalid type: string \"x\", expected struct ServerConfig"},
        {"office = 5\n" + node, "invalid type: integer `5`, expected struct OfficeConfig"},
        {node + "[providers.p]\nkind = \"ollama\"\nbase_url = \"u\"\n", "missing field `locality`"},
        {node + "[providers.p]\nkind = \"ollama\"\n", "missing field `base_url`"},
        {node + "[providers.p]\nkind = \"Anthropic\"\nbase_url = \"u\"\nlocality = \"cloud\"\n",
         "unknown variant `Anthropic`, expected one of `anthropic`, `openai_compat`, `ollama`"},
        {node + "[mcp.x]\nkind = \"Stdio\"\n", "unknown variant `Stdio`, expected `stdio` or `http`"},
        {node + "[mcp.x]\nkind = {}\n", "wanted exactly 1 element, found 0 elements"},
        {node + "[mcp.x]\nkind = { stdio = {}, http = {} }\n", "wanted exactly 1 element, more than 1 element"},
        {node + "[mcp.x.kind]\nstdio = {}\nhttp = {}\n", "wanted exactly 1 element, more than 1 element"},
        {node + "[mcp.x]\nkind = { http = { a = 1 } }\n", "invalid type: map, expected unit variant"},
        {node + "[mcp.x]\nkind = 1\n", "invalid type: integer `1`, expected string or map"},
        {"mcp = { x = 1979-05-27 }\n" + node, "missing field `kind`"},
        {node + "[[triggers]]\nid = \"t\"\nagent = \"a\"\n", "missing field `kind`"},
        {node + "[[triggers]]\nid = \"t\"\nkind = \"WebHook\"\nagent = \"a\"\nprompt = \"p\"\n",
         "unknown variant `WebHook`, expected one of `cron`, `watch`, `webhook`, `mail`"},
        {"triggers = [[\"t\", \"l\"]]\n" + node, "invalid length 2, expected struct TriggerConfig with 14 elements"},
        {node + "[[phone.rules]]\nlabel = \"x\"\n", "missing field `agent`"},
        {node + "[phone]\nrules = [[]]\n", "invalid length 0, expected struct PhoneRule with 10 elements"},
        {node + "[phone]\nrules = [{ agent = \"a\", days = [256] }]\n", "invalid value: integer `256`, expected u8"},
        {node + "[email.e]\nimap_host = \"i\"\nsmtp_host = \"s\"\npassword = \"p\"\n", "missing field `address`"},
        {node + "[media]\nshare = \"yes\"\n", "invalid type: string \"yes\", expected a boolean"},
        {node + "[media.cloud.image]\nurl = \"u\"\n", "missing field `service`"},
        {node + "[media]\ncustom = [1979-05-27]\n", "missing field `repo`"},
        {"media = []\n" + node, ""},  // an empty array gives every media default
    };
    for (const auto& c : cases) EXPECT_EQ(read_error(c.doc), c.message) << c.doc;
}

TEST(ConfigRecords, ErrorTextPointsAtTheValue) {
    try {
        app_config_from_toml("[node]\nid = \"a\"\nname = \"b\"\n[server]\nport = \"7788\"\n");
        FAIL();
    } catch (const Error& e) {
        // Columns count from 1: port takes 1 to 4, then come a space, the equals sign and a space,
        // so the quote opens at 8. The six carets cover the four digits and both quotes.
        EXPECT_STREQ(e.what(),
                     "TOML parse error at line 5, column 8\n"
                     "  |\n"
                     "5 | port = \"7788\"\n"
                     "  |        ^^^^^^\n"
                     "invalid type: string \"7788\", expected u16\n");
    }
}

// Texts the TOML library must not read (it asserts, or reaches undefined behaviour) are refused in
// front of it with their place; the one valid form among them reads as written.
TEST(ConfigRecords, TextsTheLibraryMustNotSeeAreRefusedAtTheirPlace) {
    // In 1979-05-27Tx the date fills columns 5 to 14 and T is 15, so the missing hour is reported
    // at 16. A space and a digit after a date also start a time, which is why [1979-05-27 0] wants
    // a second digit at column 18. For a bad escape the place is the character after the
    // backslash.
    struct Case {
        std::string doc;
        std::string error;  // the whole error text
    } cases[] = {
        {"[\n", "TOML parse error at line 1, column 2\n  |\n1 | [\n  |  ^\n"
                "expected bare key starting character or string delimiter, saw '\\n'\n"},
        {"[[ =]]\n", "TOML parse error at line 1, column 4\n  |\n1 | [[ =]]\n  |    ^\n"
                     "expected bare key starting character or string delimiter, saw '='\n"},
        {"caf\u00e9 = 1\n", "TOML parse error at line 1, column 4\n  |\n1 | caf\u00e9 = 1\n  |    ^\n"
                            "unexpected character U+00E9 outside a string or comment\n"},
        {"a = 0\"\u00e9\"\n", "TOML parse error at line 1, column 7\n  |\n1 | a = 0\"\u00e9\"\n  |       ^\n"
                              "unexpected character U+00E9 outside a string or comment\n"},
        {"a = \"\"\"x\\\u00e9\"\"\"\n",
         "TOML parse error at line 1, column 10\n  |\n1 | a = \"\"\"x\\\u00e9\"\"\"\n  |          ^\n"
         "unknown escape sequence '\\\u00e9'\n"},
        {"a = 1979-05-27Tx\n", "TOML parse error at line 1, column 16\n  |\n1 | a = 1979-05-27Tx\n  |                ^\n"
                              "expected 2-digit hour, saw 'x'\n"},
        {"a = [1979-05-27 0]\n", "TOML parse error at line 1, column 18\n  |\n1 | a = [1979-05-27 0]\n  |                  ^\n"
                                 "expected 2-digit hour, saw ']'\n"},
        {"a = 1_979-05-2x 7 \n", "TOML parse error at line 1, column 18\n  |\n1 | a = 1_979-05-2x 7 \n  |                  ^\n"
                                 "expected 2-digit hour, saw ' '\n"},
        {"a = [ }\n", "TOML parse error at line 1, column 7\n  |\n1 | a = [ }\n  |       ^\nexpected value, saw '}'\n"},
    };
    for (const auto& c : cases) {
        try {
            app_config_from_toml(c.doc);
            ADD_FAILURE() << c.doc;
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()), c.error) << c.doc;
        }
    }

    // Non-ASCII text in strings and comments reads as written, a character first on the line after a
    // line-ending backslash included, and places after it are those of the original text.
    const AgentSpec agent = agent_spec_from_toml(
        "\xEF\xBB\xBFname = \"Caf\u00e9\" # \u00e9t\u00e9\nrole = \"\"\"Helps \\\n   \u00e9t\u00e9 \\\n\n\U0001F600\"\"\"\n"
        "summary = '\u00e9'\n");
    EXPECT_EQ(agent.name, "Caf\u00e9");
    // A backslash at the end of a line swallows the break and the white space up to the next
    // visible character, blank lines included. The spaces left in the result are those written
    // before each backslash.
    EXPECT_EQ(agent.role, "Helps \u00e9t\u00e9 \U0001F600");
    EXPECT_EQ(agent.summary, "\u00e9");
    const AppConfig config = app_config_from_toml(std::string(kMinimal) +
                                                  "[providers.\"caf\u00e9\"]\nkind = \"ollama\"\nbase_url = \"u\"\n"
                                                  "locality = \"local\"\n[[x.\"\u00e9t\u00e9\"]]\n");
    // A quoted key may hold non-ASCII letters, and the unknown x table after it is read past
    // without an error.
    EXPECT_TRUE(config.providers.contains("caf\u00e9"));
    try {
        agent_spec_from_toml("name = \"a\"\ntools = [\"\"\"\\\n \u00e9\"\"\", 5]\n");
        FAIL();
    } catch (const Error& e) {
        // The 5 in a list of texts is the error. On the third line it follows a space, the
        // accented letter, three quotes, a comma and a space, which makes column 8 in characters;
        // counted in bytes it would be 9.
        EXPECT_EQ(std::string(e.what()).rfind("TOML parse error at line 3, column 8\n", 0), 0u) << e.what();
    }
}

// The largest signed 64-bit integer is 9223372036854775807. One more cannot be written and fails
// instead of turning negative, while the largest value itself makes the whole trip.
TEST(ConfigRecords, WritingAU64AboveTheTomlRangeFails) {
    AppConfig c = app_config_from_toml(kMinimal);
    c.sync.interval_secs = 9223372036854775808ull;
    try {
        app_config_to_toml(c);
        FAIL();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "out-of-range value for u64 type");
    }
    c.sync.interval_secs = 9223372036854775807ull;
    EXPECT_EQ(app_config_from_toml(app_config_to_toml(c)).sync.interval_secs, 9223372036854775807ull);
}

// Bytes that are not UTF-8, in a value or a key, would make the written file unreadable: they are
// written as U+FFFD, and the rest of the text stays as it was.
TEST(ConfigRecords, TextThatIsNotUtf8IsWrittenSoThatTheFileReadsBack) {
    AppConfig c = app_config_from_toml(kMinimal);
    // Neither byte can occur in UTF-8, and each gets a replacement character of its own.
    c.node.name = "Box \xff\xfe end";
    // c3 opens a two-byte sequence, but 28 is a plain parenthesis and cannot continue it. c3 alone
    // is replaced, the parenthesis stays, and the valid pair c3 a9 further on is untouched.
    c.account.last_backup_error = std::string("part 2: \xc3\x28 caf\xc3\xa9");
    McpServerConfig server;
    server.command = "x";
    c.mcp[std::string("id\x80")] = server;
    const AppConfig back = app_config_from_toml(app_config_to_toml(c));
    EXPECT_EQ(back.node.name, "Box \uFFFD\uFFFD end");
    EXPECT_EQ(back.account.last_backup_error, "part 2: \uFFFD( caf\u00e9");
    // Stops the test if the entry is gone, since begin() on an empty map must not be dereferenced
    // below.
    ASSERT_EQ(back.mcp.size(), 1u);
    EXPECT_EQ(back.mcp.begin()->first, "id\uFFFD");
}

TEST(AgentAndProjectRecords, WriteOnlyWhatIsPresentInDeclaredOrder) {
    AgentSpec a = agent_spec_from_toml("name = \"Ann\"\n");
    EXPECT_TRUE(a.can_read_team_memory);
    EXPECT_FALSE(a.folders.has_value());
    // Unset optional fields such as folders, voice and desktop_mode have no key in the file, as
    // TOML has no null to write.
    EXPECT_EQ(agent_spec_to_toml(a),
              "name = \"Ann\"\nrole = \"\"\nallowed_models = []\ntools = []\ncan_write_team_memory = false\n"
              "can_read_team_memory = true\ndirects = []\nsummary = \"\"\n");
    a.tools = {"builtin:files", "mcp:x"};
    // Present but empty: written as an empty array and read back as present, unlike the unset
    // folders above.
    a.folders = Texts{};
    a.locality = Locality::cloud;
    a.desktop_mode = "Free";
    const std::string text = agent_spec_to_toml(a);
    EXPECT_NE(text.find("tools = [\n    \"builtin:files\",\n    \"mcp:x\",\n]\n"), std::string::npos);
    EXPECT_NE(text.find("folders = []\n"), std::string::npos);
    EXPECT_EQ(agent_spec_from_toml(text), a);

    EXPECT_EQ(project_spec_to_toml(project_spec_from_toml("name = \"P\"\n")),
              "name = \"P\"\ndescription = \"\"\narchived = false\n");
    // Keys are matched by exact case, so Name is an unknown key and the required name is missing.
    // Variants are as strict: Local is not local.
    EXPECT_THROW(agent_spec_from_toml("Name = \"Ann\"\n"), Error);
    EXPECT_THROW(agent_spec_from_toml("name = \"A\"\nlocality = \"Local\"\n"), Error);
}

TEST(RecordsAsJson, ProviderMcpRunnerAndAgentForms) {
    ProviderConfig p = test::local_ollama_provider();
    EXPECT_EQ(record_to_json(p).dump(),
              R"({"kind":"ollama","base_url":"http://127.0.0.1:11434","locality":"local","secret":null,"models":[],"enabled":true})");
    // A variant may also come as an object with its name as the sole key and null as the value.
    // Missing models and enabled take their defaults and the unknown x is passed over, so the
    // result equals p.
    EXPECT_EQ(record_from_json_text<ProviderConfig>(
                  R"({"kind":{"ollama":null},"base_url":"http://127.0.0.1:11434","locality":"local","secret":null,"x":1})"),
              p);

    McpServerConfig m;
    EXPECT_EQ(record_to_json(m).dump(),
              R"({"kind":"stdio","command":null,"args":[],"env":{},"url":null,"auth":null,"enabled":true,"description":""})");
    RunnerConfig r;
    r.id = "r";
    r.command = "c";
    EXPECT_EQ(record_to_json(r).dump(),
              R"({"id":"r","name":"","command":"c","args":[],"cwd":null,"env":{},"autostart":false,"health_url":null,"description":""})");

    AgentSpec a;
    a.name = "Ann";
    // folders and desktop_mode are unset too but get no key, while default_model, locality and
    // voice appear as null. A reader of this JSON has to allow for both.
    EXPECT_EQ(record_to_json(a).dump(),
              R"({"name":"Ann","role":"","default_model":null,"allowed_models":[],"locality":null,"tools":[],"can_write_team_memory":false,"can_read_team_memory":true,"voice":null,"directs":[],"summary":""})");
    EXPECT_TRUE(record_from_json_text<AgentSpec>(R"({"name":"Ann","home":null})").can_read_team_memory);
}

TEST(RecordsAsJson, TrainRequestReadsWritesAndRefuses) {
    // epochs is a floating-point field, so the integer 3 comes out as 3.0. lessons is accepted but
    // not written out again, and a null rank reads as unset.
    const TrainRequest t = record_from_json_text<TrainRequest>(R"({"name":"x","start_file":"m.gguf","dataset":"d","epochs":3,"rank":null,"lessons":[]})");
    EXPECT_EQ(record_to_json(t).dump(),
              R"({"name":"x","start_file":"m.gguf","dataset":"d","epochs":3.0,"lr":null,"rank":null,"quant":null,"keep_adapter":false,"adapter_only":false})");
    // rank is a u32, and 4294967296 is one past its largest value. A repeated key is refused
    // instead of letting the last one win. When name and dataset are both missing, name is
    // reported.
    struct Case {
        const char* body;
        const char* message;
    } cases[] = {
        {R"({"name":"x","start_file":"m"})", "missing field `dataset`"},
        {R"({"start_file":"m"})", "missing field `name`"},
        {R"({"name":"x","name":"y","start_file":"m","dataset":"d"})", "duplicate field `name`"},
        {R"({"name":"x","start_file":"m","dataset":"d","epochs":"3"})", "invalid type: string \"3\", expected f64"},
        {R"({"name":"x","start_file":"m","dataset":"d","rank":1.5})", "invalid type: floating point `1.5`, expected u32"},
        {R"({"name":"x","start_file":"m","dataset":"d","rank":-1})", "invalid value: integer `-1`, expected u32"},
        {R"({"name":"x","start_file":"m","dataset":"d","rank":4294967296})", "invalid value: integer `4294967296`, expected u32"},
    };
    for (const auto& c : cases) {
        try {
            record_from_json_text<TrainRequest>(std::string_view(c.body));
            ADD_FAILURE() << c.body;
        } catch (const Error& e) {
            // Unlike the TOML errors these carry no position: the message is the whole text.
            EXPECT_STREQ(e.what(), c.message) << c.body;
        }
    }
}

TEST(RecordsAsJson, DownloadStateMembersAreSorted) {
    DownloadState d{"k", "Model", 5, 10, true, 3, "running", std::nullopt};
    // This form sorts its keys by name instead of keeping the declared order. 5 and 10 become
    // completed and total, 3 the speed, and the unset error is written as null.
    EXPECT_EQ(download_state_to_json(d).dump(),
              R"({"approx":true,"completed":5,"error":null,"key":"k","label":"Model","speed":3,"state":"running","total":10})");
}

}  // namespace
}  // namespace corvane
