/*
 * Writes, reads, lists, combines and deletes lesson books. Writing goes through LessonBookWriter:
 * its add methods pass lines on to the file, mostly by way of a buffer, and gather the counts and
 * the preview as they go, then finish commits the file. Reading goes through lesson_book_info,
 * which streams a file into a BookScan. Both ways must give the same LessonBookInfo for the same
 * lines, so a change to how blank lines, a CR at the end or the preview are treated belongs in
 * both.
 */
#include "core/training/lesson_books.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/common/error.hpp"
#include "core/common/files.hpp"
#include "core/common/json_strict.hpp"
#include "core/common/text.hpp"
#include "core/record/json_writer.hpp"
#include "core/record/record_codec.hpp"

namespace corvane::rec {

CVN_RECORD(LessonPreview, field("assistant", &LessonPreview::assistant), field("user", &LessonPreview::user))
CVN_RECORD(LessonBookInfo, field("name", &LessonBookInfo::name), field("path", &LessonBookInfo::path),
           field("conversations", &LessonBookInfo::conversations), field("bytes", &LessonBookInfo::bytes),
           field("preview", &LessonBookInfo::preview))

}  // namespace corvane::rec

namespace corvane {

namespace {

constexpr size_t kPreviewLines = 3;
constexpr size_t kPreviewChars = 160;
constexpr size_t kReadPiece = 1 << 20;
constexpr size_t kWritePiece = 1 << 20;

// The name of a file without its extension: the part before the last "." unless that "." is the
// name's first character.
std::string without_extension(const std::string& file) {
    const size_t dot = file.rfind('.');
    return dot == std::string::npos || dot == 0 ? file : file.substr(0, dot);
}

// `a.b.jsonl` gives `jsonl`, but a file named just `.jsonl` gives nothing, so list_lesson_books
// passes it over.
std::string extension_of(const std::string& file) {
    const size_t dot = file.rfind('.');
    return dot == std::string::npos || dot == 0 ? std::string() : file.substr(dot + 1);
}

// The content of the first message of exactly this role, when it is a text, cut to 160 characters.
std::string first_content(const nlohmann::json& messages, std::string_view role) {
    for (const auto& m : messages) {
        if (!m.is_object()) continue;
        auto r = m.find("role");
        if (r == m.end() || !r->is_string() || r->get_ref<const std::string&>() != role) continue;
        auto c = m.find("content");
        // The first message of the role settles the answer: when its content is missing or no
        // text, later messages of that role are not tried.
        if (c == m.end() || !c->is_string()) return "";
        const std::string& text = c->get_ref<const std::string&>();
        return std::string(utf8_prefix(utf8_valid(text) ? text : utf8_lossy(text), kPreviewChars));
    }
    return "";
}

// What reading a book gathers, a line at a time.
struct BookScan {
    uint64_t conversations = 0;
    // Counts the lines tried for the preview, not the entries gained: if the first of five lines
    // is no JSON, the preview ends with two entries while conversations is 5.
    size_t looked_at = 0;
    bool valid = true;
    std::vector<LessonPreview> preview;

    void line(std::string_view text) {
        // One line that is not UTF-8 makes the whole book unreadable, so nothing after it is
        // looked at.
        if (!valid) return;
        if (!utf8_valid(text)) {
            valid = false;
            return;
        }
        if (is_blank_line(text)) return;
        ++conversations;
        if (looked_at < kPreviewLines) {
            ++looked_at;
            if (std::optional<LessonPreview> entry = preview_entry(text)) preview.push_back(std::move(*entry));
        }
    }
};

std::string_view without_cr(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

// The text of a book file; nothing when it cannot be read or is not UTF-8.
std::optional<std::string> read_book_text(const fs::path& path) {
    try {
        std::string text = read_file(path);
        if (!utf8_valid(text)) return std::nullopt;
        return text;
    } catch (const std::exception&) {
        return std::nullopt;  // a book that cannot be read is passed over
    }
}

}  // namespace

nlohmann::ordered_json lesson_book_to_json(const LessonBookInfo& info) { return record_to_json(info); }

fs::path datasets_dir(const AppPaths& paths) { return paths.account_dir / "training" / "datasets"; }

std::string lesson_book_slug(std::string_view name) {
    return utf8_valid(name) ? slugify_keeping_scripts(name) : slugify_keeping_scripts(utf8_lossy(name));
}

fs::path lesson_book_path(const AppPaths& paths, std::string_view name) {
    return datasets_dir(paths) / (lesson_book_slug(name) + ".jsonl");
}

bool is_blank_line(std::string_view line) { return trim_whitespace(line).empty(); }

std::optional<LessonPreview> preview_entry(std::string_view line) {
    nlohmann::json value;
    try {
        value = parse_json_strict(line);
    } catch (const std::exception&) {
        return std::nullopt;  // a line that is no JSON shows nothing
    }
    // Gives first_content an array to walk when the line is JSON without a `messages` array. Such
    // a line yields an entry of two empty texts; only a line that does not parse yields nothing.
    static const nlohmann::json none = nlohmann::json::array();
    const nlohmann::json* messages = &none;
    if (value.is_object()) {
        auto it = value.find("messages");
        if (it != value.end() && it->is_array()) messages = &*it;
    }
    return LessonPreview{first_content(*messages, "assistant"), first_content(*messages, "user")};
}

// Each pair holds the role first and the text second, but the content is written first to keep the
// members in byte order. One pair of `user` and `Hi` gives
// {"messages":[{"content":"Hi","role":"user"}]}.
std::string lesson_line(const std::vector<std::pair<std::string, std::string>>& messages) {
    std::string out = R"({"messages":[)";
    for (size_t i = 0; i < messages.size(); ++i) {
        if (i) out += ',';
        out += R"({"content":)";
        rec::append_json_string(out, messages[i].second);
        out += R"(,"role":)";
        rec::append_json_string(out, messages[i].first);
        out += '}';
    }
    out += "]}";
    return out;
}

std::optional<LessonBookInfo> lesson_book_info(const fs::path& path) {
    const std::string file = path.filename().string();
    if (file.empty()) return std::nullopt;
    // Never waits on a pipe or a device that happens to carry a book's name.
    unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return std::nullopt;
    // Asks about the open descriptor and not the path, so the file tested is the one read, even if
    // the name passes to another file meanwhile.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;

    LessonBookInfo info;
    info.name = utf8_lossy(without_extension(file));
    info.path = utf8_lossy(path.string());
    BookScan scan;
    std::vector<char> piece(kReadPiece);
    std::string carry;  // the start of a line that goes on in the next piece
    // Lines are joined across pieces: if one piece is `ab`, LF, `cd` and the next starts with `e`,
    // LF, then `ab` goes straight to the scan, `cd` waits in carry and `cde` follows. UTF-8 is
    // tested on joined lines only, so a character split between two pieces does no harm, and an LF
    // byte never occurs inside a multi-byte character.
    for (;;) {
        const ssize_t n = ::read(fd.get(), piece.data(), piece.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        info.bytes += static_cast<uint64_t>(n);
        const std::string_view chunk(piece.data(), static_cast<size_t>(n));
        size_t start = 0;
        for (;;) {
            const size_t nl = chunk.find('\n', start);
            if (nl == std::string_view::npos) {
                carry.append(chunk.substr(start));
                break;
            }
            const std::string_view part = chunk.substr(start, nl - start);
            if (carry.empty()) {
                scan.line(without_cr(part));
            } else {
                carry.append(part);
                scan.line(without_cr(carry));
                carry.clear();
            }
            start = nl + 1;
        }
        if (!scan.valid) return std::nullopt;
    }
    // A last line without LF still counts. A CR at its end stays, as no LF follows it, and JSON
    // takes it for white space.
    if (!carry.empty()) scan.line(carry);
    if (!scan.valid) return std::nullopt;
    info.conversations = scan.conversations;
    info.preview = std::move(scan.preview);
    return info;
}

std::vector<LessonBookInfo> list_lesson_books(const AppPaths& paths) {
    std::vector<LessonBookInfo> books;
    std::error_code ec;
    fs::directory_iterator it(datasets_dir(paths), ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        if (extension_of(it->path().filename().string()) != "jsonl") continue;
        if (std::optional<LessonBookInfo> info = lesson_book_info(it->path())) books.push_back(std::move(*info));
    }
    std::stable_sort(books.begin(), books.end(),
                     [](const LessonBookInfo& a, const LessonBookInfo& b) { return a.name < b.name; });
    return books;
}

// ---- writing ----------------------------------------------------------------------------------------

LessonBookWriter::LessonBookWriter(const AppPaths& paths, const std::string& slug)
    : path_(datasets_dir(paths) / (slug + ".jsonl")) {
    create_dirs(datasets_dir(paths));
    // A temporary file of its own: two books of one name written at once never share one.
    file_ = std::make_unique<AtomicFileWriter>(path_, AtomicWriteOptions{0644, TempName::fresh, false});
    info_.name = utf8_lossy(without_extension(path_.filename().string()));
    info_.path = utf8_lossy(path_.string());
}

// Defined here because the header only declares AtomicFileWriter, and unique_ptr needs the
// complete type to delete it.
LessonBookWriter::~LessonBookWriter() = default;

void LessonBookWriter::add(std::string_view line) {
    // A line that is no UTF-8, or holds a line end of its own, is left to the reading back.
    if (readable_ && (line.find('\n') != std::string_view::npos || !utf8_valid(line))) readable_ = false;
    // The line is written even when readable_ has just become false; from then on conversations
    // and preview stand still, and finish reads the file instead.
    add_valid(line);
}

void LessonBookWriter::add_valid(std::string_view line) {
    buffer_.append(line);
    buffer_ += '\n';
    ++lessons_;
    // The added one is the LF. finish compares this sum with the size on disk, so every byte
    // written has to be counted.
    info_.bytes += line.size() + 1;
    if (readable_ && !is_blank_line(line)) {
        ++info_.conversations;
        if (previewed_ < kPreviewLines) {
            ++previewed_;
            if (std::optional<LessonPreview> entry = preview_entry(without_cr(line))) info_.preview.push_back(std::move(*entry));
        }
    }
    if (buffer_.size() >= kWritePiece) flush();
}

// `count` is added to conversations unchecked, so the block must hold exactly that many lines,
// none of them blank. On a new writer, five lines mean three through add_valid and two written as
// one block.
void LessonBookWriter::add_valid_lines(std::string_view lines, uint64_t count) {
    // The first lines go one by one, for the preview; the rest as they are.
    while (previewed_ < kPreviewLines && count > 0 && !lines.empty()) {
        const size_t nl = lines.find('\n');
        add_valid(lines.substr(0, nl));
        lines.remove_prefix(nl == std::string_view::npos ? lines.size() : nl + 1);
        --count;
    }
    if (lines.empty()) return;
    // Lines still in the buffer come before this block and have to reach the file first.
    flush();
    file_->write(lines);
    lessons_ += count;
    info_.bytes += lines.size();
    if (readable_) info_.conversations += count;
}

void LessonBookWriter::flush() {
    file_->write(buffer_);
    buffer_.clear();
}

LessonBookInfo LessonBookWriter::finish() {
    // The buffer may still hold up to nearly 1 MiB of lines, which would be missing from the book
    // if the commit came first.
    flush();
    file_->commit();
    std::error_code ec;
    const uint64_t size = fs::file_size(path_, ec);
    if (!ec && readable_ && size == info_.bytes) return info_;
    // Replaced meanwhile by another writer, or lines that do not read: what is there now counts.
    std::optional<LessonBookInfo> info = lesson_book_info(path_);
    if (!info) throw Error("could not read the lesson book back");
    return std::move(*info);
}

LessonBookInfo write_lesson_book(const AppPaths& paths, const std::string& slug, const std::vector<std::string>& lines) {
    LessonBookWriter writer(paths, slug);
    for (const std::string& line : lines) writer.add(line);
    return writer.finish();
}

void delete_lesson_book(const AppPaths& paths, std::string_view name) {
    const fs::path path = lesson_book_path(paths, name);
    if (::unlink(path.c_str()) != 0) throw_os_error(errno);
}

LessonBookInfo combine_lesson_books(const AppPaths& paths, std::string_view name, const std::vector<std::string>& parts) {
    const std::string slug = lesson_book_slug(name);
    if (slug.empty()) throw Error(kBookNeedsAName);
    // The old book stays in place until finish, so `name` may also be among the parts: combining
    // `a` and `b` into `a` reads the old `a`. A part named twice gives its lessons twice.
    LessonBookWriter writer(paths, slug);
    for (const std::string& part : parts) {
        std::optional<std::string> text = read_book_text(lesson_book_path(paths, part));
        if (!text) continue;
        for_each_line(*text, [&](std::string_view line) {
            if (!is_blank_line(line)) writer.add(line);
            return true;
        });
    }
    // Throwing before finish drops the temporary file and leaves an existing book of that name as
    // it was.
    if (writer.lessons() == 0) throw Error("nothing to combine");
    return writer.finish();
}

}  // namespace corvane
