// Field tables of the chat and agent request bodies.
#include "server/api/records/chat_records.hpp"

#include "core/config/records_codec.hpp"
#include "core/housekeeping/trash_items.hpp"

namespace corvane::rec {

// Ties each JSON member of a chat, agent, project or skill request to the struct member it fills,
// then emits the readers, and for two of the structs also the writers. The three kinds of entry
// differ in what a body may leave out: required has to be there, field falls back to the struct's
// default, and optional stands for a value that may be none. Entry order is the element order of
// the array form, so a SendBody array holds text, attachments and agent in that order. New entries
// therefore cannot be put between existing ones without shifting what array senders mean.
CVN_RECORD(SendBody, required("text", &SendBody::text), field("attachments", &SendBody::attachments),
           field("agent", &SendBody::agent))
CVN_RECORD(CreateSession, required("agent", &CreateSession::agent), optional("project", &CreateSession::project),
           optional("model", &CreateSession::model), optional("title", &CreateSession::title))
CVN_RECORD(TitleBody, required("title", &TitleBody::title))
CVN_RECORD(MoveBody, required("agent", &MoveBody::agent), optional("project", &MoveBody::project))
CVN_RECORD(Participants, required("agents", &Participants::agents))
CVN_RECORD(FilesOn, required("where", &FilesOn::where))
CVN_RECORD(InterviewBody, required("on", &InterviewBody::on))
CVN_RECORD(SwitchModel, required("model", &SwitchModel::model))
CVN_RECORD(SkillFromChat, required("name", &SkillFromChat::name), field("shared", &SkillFromChat::shared),
           optional("notes", &SkillFromChat::notes))
CVN_RECORD(CreateAgent, required("slug", &CreateAgent::slug), required("spec", &CreateAgent::spec),
           optional("prompt", &CreateAgent::prompt))
CVN_RECORD(CreateProject, required("name", &CreateProject::name), field("description", &CreateProject::description),
           optional("default_model", &CreateProject::default_model),
           optional("instructions", &CreateProject::instructions))
CVN_RECORD(ProjectDelete, field("keep", &ProjectDelete::keep))
CVN_RECORD(FoldersSet, required("folders", &FoldersSet::folders))
CVN_RECORD(SkillSave, field("original", &SkillSave::original), required("name", &SkillSave::name),
           required("description", &SkillSave::description), required("body", &SkillSave::body),
           field("agents", &SkillSave::agents))
CVN_RECORD(ImportFolder, required("path", &ImportFolder::path))
CVN_RECORD(ScanBody, required("root", &ScanBody::root))
CVN_RECORD(AgentDelete, field("projects", &AgentDelete::projects), field("chats", &AgentDelete::chats),
           field("memory_to", &AgentDelete::memory_to))
CVN_RECORD(ImportTeamBody, required("root", &ImportTeamBody::root), field("slugs", &ImportTeamBody::slugs),
           field("triggers", &ImportTeamBody::triggers), optional("default_model", &ImportTeamBody::default_model))


}  // namespace corvane::rec

namespace corvane {

// Emits the reader of R in this unit for callers that see only the template's declaration. The
// tables have to come first, since the instantiation uses them.
#define CVN_BODY(R) template R read_json_body<R>(std::optional<std::string_view>, std::string_view);
// Each struct with a table above has its line here; a new one needs both.
CVN_BODY(SendBody)
CVN_BODY(CreateSession)
CVN_BODY(TitleBody)
CVN_BODY(MoveBody)
CVN_BODY(Participants)
CVN_BODY(FilesOn)
CVN_BODY(InterviewBody)
CVN_BODY(SwitchModel)
CVN_BODY(SkillFromChat)
CVN_BODY(CreateAgent)
CVN_BODY(CreateProject)
CVN_BODY(ProjectDelete)
CVN_BODY(FoldersSet)
CVN_BODY(SkillSave)
CVN_BODY(ImportFolder)
CVN_BODY(ScanBody)
CVN_BODY(ImportTeamBody)
CVN_BODY(AgentDelete)
#undef CVN_BODY

template nlohmann::ordered_json record_to_json<SendBody>(const SendBody&);
// This struct and SendBody are also written as JSON, with the members in table order, so a change
// to either table alters what is sent as well as what is read.
template nlohmann::ordered_json record_to_json<CreateSession>(const CreateSession&);

}  // namespace corvane
