// Changing an existing .docx or .odt in place while keeping its formatting: text replaced inside
// paragraphs, or paragraphs added at the end of the body. Only the bytes that change in the main
// XML part are rewritten; every other entry of the container is copied raw. The new container is
// made whole in memory and given to the caller, who puts it in place of the old one at once.
// Blocking work.
#pragma once
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/common/files.hpp"

namespace corvane {

namespace fs = std::filesystem;

struct ReplaceEdit {
    std::string find;
    std::string replace;
    bool all = false;  // every match, else only the first in document order
};

struct AppendEdit {
    std::string text;  // one paragraph per line
};

using DocumentEdit = std::variant<ReplaceEdit, AppendEdit>;

// The most text nodes an edit takes apart. Each is held as a record with its own text, so a small
// part of tiny nodes would take gigabytes; a real document has a few dozen per page.
inline constexpr size_t kMaxEditPieces = 500'000;

// An edit carried out: the document's new container and the answer, "replaced {} place{} in {}" or
// "added {} paragraph{} to the end of {}" (the path as passed).
struct EditedDocument {
    std::string container;
    std::string answer;
};

// Carries the edit out on the document `path` names, read from the file `open` opens for reading,
// which is asked only once `path` names a document that can be edited. Writes nothing. Throws Error
// with the text the model reads on any refusal or failure, "<path> is too large to edit" for a
// replace in a part of more than kMaxEditPieces text nodes.
EditedDocument edit_document(const fs::path& path, const DocumentEdit& edit, const std::function<unique_fd()>& open);

// The lines of a text: cut at line feeds, a carriage return before one dropped, no empty line after
// a final line feed (the empty text has none).
std::vector<std::string_view> document_lines(std::string_view text);

}  // namespace corvane
