/*
 * Checks the office helpers by calling them on plain values and an OfficeState that each test
 * makes for itself. Path tests build real folders in a temporary directory, because roots and
 * files are looked up on disk. The state tests depend on call order: actions are queued and then
 * taken, and a line's start time is read before the updates that must not move it. The last test
 * pins the names, order and one schema of the tool definitions.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/common/error.hpp"
#include "core/common/files.hpp"
#include "core/office/office.hpp"
#include "core/providers/provider.hpp"
#include "support/error_of.hpp"
#include "support/temp_dir.hpp"

namespace corvane {
namespace {

using nlohmann::json;

// Letter case and the British spelling are folded, so "THEATRE" gives "theater". Nothing is
// trimmed, so " theater" falls to the default, as do a number, a missing field and an argument
// that is no object.
TEST(Office, ScreenNames) {
    const std::pair<json, std::string> cases[] = {
        {json{{"screen", "THEATRE"}}, "theater"}, {json{{"screen", "Theater"}}, "theater"},
        {json{{"screen", " theater"}}, "projector"}, {json{{"screen", "main"}}, "projector"},
        {json{{"screen", ""}}, "projector"},        {json{{"screen", 3}}, "projector"},
        {json::object(), "projector"},               {json("theater"), "projector"},
    };
    for (const auto& [input, want] : cases) EXPECT_EQ(office_screen_arg(input), want) << input.dump();
}

TEST(Office, FileRootsStartAtTheOfficeFolder) {
    TempDir dir;
    create_dirs(dir / "shared/Office");
    create_dirs(dir / "Office");
    OfficeState office;
    // With no files_root given, a usable tool root alone yields nothing.
    EXPECT_TRUE(office_file_roots(office, {dir.str()}).empty());
    office.files_root = (dir / "Office").string();
    const std::vector<std::string> tool_roots{(dir / "shared").string(), (dir / "Office").string(), "/nowhere"};
    // The office folder comes first, then what each tool root contributes: "shared" gives its own
    // Office subfolder, the root that already is the Office folder stays as it is, and "/nowhere"
    // gives nothing. Duplicates are kept, so the same folder stands first and last.
    EXPECT_EQ(office_file_roots(office, tool_roots),
              (std::vector<std::string>{(dir / "Office").string(), (dir / "shared").string() + "/Office",
                                        (dir / "Office").string()}));
    office.files_root = "/";
    // A root of "/" has no folder name to look for under the tool roots, so it stands alone.
    EXPECT_EQ(office_file_roots(office, tool_roots), (std::vector<std::string>{"/"}));
}

TEST(Office, FilePathsStayInsideTheOfficeFolder) {
    TempDir dir;
    const std::string root = (dir / "Office").string();
    create_dirs(dir / "Office/Reports");
    write_file(dir / "Office/Reports/a.docx", "x");
    write_file(dir / "Office/Reports/Q3.pdf", "x");
    const std::vector<std::string> roots{root};
    // The want field holds either the cleaned relative path or the error's text, since
    // text_or_error returns whichever comes. For "Reports/../../x" the first ".." returns to the
    // root and the second climbs above it, so it is refused.
    struct Case {
        std::string file, want;
    } cases[] = {
        {"Reports/a.docx", "Reports/a.docx"},
        {"./Reports/a.docx", "Reports/a.docx"},
        {"Office/Reports/a.docx", "Reports/a.docx"},
        {"Reports\\Q3.pdf", "Reports/Q3.pdf"},
        {root + "/Reports/a.docx", "Reports/a.docx"},
        {"   ", "say which file"},
        {"../notes.txt", "the path cannot leave the office's files folder"},
        {"Reports/../../x", "the path cannot leave the office's files folder"},
        {"/etc/hosts", "/etc/hosts is outside the office's files folder, which is all the office can show"},
        {"Reports/missing.pdf",
         "there is no file at Reports/missing.pdf in the office's files folder; find it with the file tools first"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(test::text_or_error([&] { return office_file_path(c.file, roots); }), c.want) << c.file;
    // When the office's folder is on another computer, the file is not looked for here.
    EXPECT_EQ(office_file_path("Reports/elsewhere.pdf", {"/no/such/Office"}), "Reports/elsewhere.pdf");
}

TEST(Office, ActionsQueuePerChatAndLineStatesKeepTheirTime) {
    OfficeState office;
    queue_office_action(office, "c1", json{{"do", "stop"}});
    queue_office_action(office, "c1", json{{"do", "hand"}});
    EXPECT_EQ(take_office_actions(office, "c1"), (std::vector<json>{json{{"do", "stop"}}, json{{"do", "hand"}}}));
    // Taking empties the chat's queue, so an action is handed out once.
    EXPECT_TRUE(take_office_actions(office, "c1").empty());

    set_line_state(office, "ann", "Ann", "online", "Connected.");
    // Copied before the next update, so that the comparison below can show the time did not move.
    const std::string since = office.lines["ann"].since;
    // Only the name differs here, and that alone changes nothing: the line stays "Ann" with its
    // first time.
    set_line_state(office, "ann", "Ann 2", "online", "Connected.");
    EXPECT_EQ(office.lines["ann"], (LineState{"Ann", "online", "Connected.", since}));
    set_line_state(office, "ann", "Ann", "online", "Still connected.");
    EXPECT_EQ(office.lines["ann"].detail, "Still connected.");
}

TEST(Office, FiveToolsInOrder) {
    std::vector<std::string> names;
    for (const auto& def : office_tool_definitions()) names.push_back(def.name);
    EXPECT_EQ(names, (std::vector<std::string>{"builtin__office__hand", "builtin__office__play", "builtin__office__show_file",
                                               "builtin__office__show_desktop", "builtin__office__stop"}));
    // Index 3 is the show_desktop tool in the order checked above. The schema is compared as text,
    // with the keys in the sorted order that the JSON library gives. The empty "required" list
    // lets a caller leave the screen out.
    EXPECT_EQ(office_tool_definitions()[3].parameters.dump(),
              R"({"properties":{"screen":{"description":"projector (main office) or theater","enum":["projector","theater"],"type":"string"}},"required":[],"type":"object"})");
}

}  // namespace
}  // namespace corvane
