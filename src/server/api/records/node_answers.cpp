// Field tables of the node-administration, folder, team and local-model answers.
#include "server/api/records/node_answers.hpp"

#include "core/config/records_codec.hpp"
#include "core/local/find_gguf.hpp"
#include "core/record/record_codec.hpp"
#include "core/record/record_io.hpp"
#include "core/runtime/runner_codec.hpp"
#include "core/runtime/runtime_paths.hpp"
#include "core/team/skills.hpp"
#include "core/chat_files/chat_files.hpp"

namespace corvane::rec {

// Sets the names and the order of the members in the node's answers, then builds record_to_json
// for the records that are answered themselves. The row order decides the output, not the struct:
// SkillMadeAnswer declares `granted` last, yet it is written first. Seven records have a table
// only, because they appear inside others, such as DirFile in DirListing or ProviderSummary in
// NodeInfo. Sorting is by byte, so in NodeInfo me_avatar comes before media_dir, as "_" is lower
// than "d"; a new row in a sorted table has to be placed by the same rule.
CVN_RECORD(RunnerStarted, required("ok", &RunnerStarted::ok), required("status", &RunnerStarted::status))
CVN_RECORD(OkAnswer, required("ok", &OkAnswer::ok))
CVN_RECORD(FeedbackAnswer, required("local_only", &FeedbackAnswer::local_only), required("ok", &FeedbackAnswer::ok),
           required("stored_text", &FeedbackAnswer::stored_text))
CVN_RECORD(NoteAnswer, required("note", &NoteAnswer::note), required("ok", &NoteAnswer::ok))
CVN_RECORD(RestoredAnswer, required("message", &RestoredAnswer::message), required("ok", &RestoredAnswer::ok))
CVN_RECORD(AuthCheckAnswer, required("auth_required", &AuthCheckAnswer::auth_required),
           required("ok", &AuthCheckAnswer::ok), required("require_auth", &AuthCheckAnswer::require_auth))
CVN_RECORD(AccessKeyEntry, required("hint", &AccessKeyEntry::hint), required("label", &AccessKeyEntry::label))
CVN_RECORD(AccessKeyMade, required("key", &AccessKeyMade::key), required("label", &AccessKeyMade::label),
           required("ok", &AccessKeyMade::ok))
CVN_RECORD(FoldersAnswer, required("folders", &FoldersAnswer::folders), required("home", &FoldersAnswer::home))
CVN_RECORD(FoldersSaved, required("folders", &FoldersSaved::folders), required("ok", &FoldersSaved::ok))
CVN_RECORD(DirFile, required("name", &DirFile::name), required("size", &DirFile::size))
CVN_RECORD(DirListing, required("dirs", &DirListing::dirs), required("files", &DirListing::files),
           required("home", &DirListing::home), optional("parent", &DirListing::parent),
           required("path", &DirListing::path))
CVN_RECORD(DefaultsAnswer, required("all", &DefaultsAnswer::all), required("devices", &DefaultsAnswer::devices),
           required("in_use", &DefaultsAnswer::in_use), required("me", &DefaultsAnswer::me),
           required("own", &DefaultsAnswer::own))
CVN_RECORD(NameTakenAnswer, required("error", &NameTakenAnswer::error), required("slug", &NameTakenAnswer::slug))
CVN_RECORD(SkillListEntry, required("agents", &SkillListEntry::agents),
           required("description", &SkillListEntry::description), required("dir", &SkillListEntry::dir),
           required("name", &SkillListEntry::name), required("scope", &SkillListEntry::scope))
CVN_RECORD(SkillText, required("body", &SkillText::body), required("description", &SkillText::description),
           required("name", &SkillText::name))
CVN_RECORD(NamesAnswer, required("names", &NamesAnswer::names), required("ok", &NamesAnswer::ok))
CVN_RECORD(SkillMadeAnswer, required("granted", &SkillMadeAnswer::granted), required("name", &SkillMadeAnswer::name),
           required("ok", &SkillMadeAnswer::ok), required("path", &SkillMadeAnswer::path),
           required("text", &SkillMadeAnswer::text))
CVN_RECORD(PathAnswer, required("ok", &PathAnswer::ok), required("path", &PathAnswer::path))
CVN_RECORD(FileAnswer, required("file", &FileAnswer::file), required("ok", &FileAnswer::ok))
CVN_RECORD(NotRemovedAnswer, required("not_removed", &NotRemovedAnswer::not_removed),
           required("ok", &NotRemovedAnswer::ok))
CVN_RECORD(OutputAnswer, required("ok", &OutputAnswer::ok), required("output", &OutputAnswer::output))
CVN_RECORD(ToolGroupTool, required("description", &ToolGroupTool::description), required("name", &ToolGroupTool::name))
CVN_RECORD(BuiltinToolGroup, required("group", &BuiltinToolGroup::group), required("missing", &BuiltinToolGroup::missing),
           required("ready", &BuiltinToolGroup::ready), required("tools", &BuiltinToolGroup::tools))
CVN_RECORD(ToolGroupsAnswer, required("builtin", &ToolGroupsAnswer::builtin), required("mcp", &ToolGroupsAnswer::mcp))
CVN_RECORD(RuntimeAnswer, required("components", &RuntimeAnswer::components),
           required("engine_parts", &RuntimeAnswer::engine_parts), required("nvidia", &RuntimeAnswer::nvidia))
CVN_RECORD(NodeIdentity, required("id", &NodeIdentity::id), required("name", &NodeIdentity::name))
CVN_RECORD(SkippedChoice, required("choice", &SkippedChoice::choice), required("why", &SkippedChoice::why))
CVN_RECORD(ProviderSummary, required("base_url", &ProviderSummary::base_url),
           required("enabled", &ProviderSummary::enabled), required("id", &ProviderSummary::id),
           required("kind", &ProviderSummary::kind), optional("label", &ProviderSummary::label),
           required("locality", &ProviderSummary::locality), required("models", &ProviderSummary::models),
           optional("needs_secret", &ProviderSummary::needs_secret), optional("service", &ProviderSummary::service),
           optional("workspace_id", &ProviderSummary::workspace_id))
CVN_RECORD(ToolServerSummary, required("description", &ToolServerSummary::description),
           required("enabled", &ToolServerSummary::enabled), required("id", &ToolServerSummary::id),
           required("kind", &ToolServerSummary::kind))
CVN_RECORD(NodeInfo, required("account_folder", &NodeInfo::account_folder),
           required("compact_at", &NodeInfo::compact_at), required("data_dir", &NodeInfo::data_dir),
           optional("default_model", &NodeInfo::default_model),
           required("default_skipped", &NodeInfo::default_skipped), required("mcp", &NodeInfo::mcp),
           optional("me_avatar", &NodeInfo::me_avatar), required("media_dir", &NodeInfo::media_dir),
           required("node", &NodeInfo::node), required("os", &NodeInfo::os), required("port", &NodeInfo::port),
           required("providers", &NodeInfo::providers), required("shared_dir", &NodeInfo::shared_dir),
           required("store", &NodeInfo::store), required("tool_roots", &NodeInfo::tool_roots),
           required("version", &NodeInfo::version))

// Module records answered as they are. A chat's file keeps the order the page reads it in.
CVN_RECORD(AttachmentInfo, required("name", &AttachmentInfo::name), required("size", &AttachmentInfo::size),
           required("mime", &AttachmentInfo::mime))
CVN_RECORD(FoundGguf, required("path", &FoundGguf::path), required("size", &FoundGguf::size))
CVN_RECORD(RuntimeComponent, required("downloading", &RuntimeComponent::downloading),
           required("id", &RuntimeComponent::id), required("installed", &RuntimeComponent::installed),
           required("label", &RuntimeComponent::label), required("path", &RuntimeComponent::path),
           required("version", &RuntimeComponent::version))

}  // namespace corvane::rec

namespace corvane {

// The list takes a macro X and applies it to each record that gets a writer of its own. Nested
// records such as DirFile, NodeIdentity and BuiltinToolGroup stay out, since the writer of the
// record around them covers them. AccessKeyEntry and SkillListEntry are in it as single entries,
// although their routes answer several. Every line but the last must end in a backslash, and a //
// comment inside would swallow the names after it, because lines are joined before comments are
// removed. A record may be listed once only: a second explicit instantiation of the same function
// is an error.
#define CVN_NODE_ANSWERS(X)                                                                                  \
    X(OkAnswer) X(FeedbackAnswer) X(NoteAnswer) X(RestoredAnswer) X(AuthCheckAnswer) X(AccessKeyEntry) X(AccessKeyMade)       \
        X(FoldersAnswer) X(FoldersSaved) X(DirListing) X(DefaultsAnswer) X(NameTakenAnswer) X(SkillListEntry) \
            X(SkillText) X(NamesAnswer) X(SkillMadeAnswer) X(PathAnswer) X(FileAnswer) X(NotRemovedAnswer)   \
                X(OutputAnswer) X(AttachmentInfo) X(FoundGguf) X(RuntimeComponent) X(NodeInfo) X(RunnerStarted) X(ToolGroupsAnswer) X(RuntimeAnswer)
// Turns one name into one explicit instantiation: OkAnswer becomes template nlohmann::ordered_json
// record_to_json<OkAnswer>(const OkAnswer&); with its semicolon, which is why the list separates
// its entries with spaces alone. The return type is ordered_json because it keeps the row order;
// plain nlohmann::json would sort the members, and AttachmentInfo would go out as mime, name, size
// in place of name, size, mime.
#define CVN_ANSWER_TO_JSON(R) template nlohmann::ordered_json record_to_json<R>(const R&);
// The macro is passed by name, without parentheses, so the preprocessor leaves it alone until the
// list has put it in place of X and each X(...) is expanded in turn. The result is 27
// instantiations on this one line, so a compiler error about any of them points here and the
// record has to be found from the type in the message. They must come after the tables and inside
// corvane, the namespace of the template. A new answer needs its table above and its name in the
// list; with the table alone, no writer is emitted here for other .cpp files to link to.
CVN_NODE_ANSWERS(CVN_ANSWER_TO_JSON)
#undef CVN_ANSWER_TO_JSON
#undef CVN_NODE_ANSWERS

}  // namespace corvane
