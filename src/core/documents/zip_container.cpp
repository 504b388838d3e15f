#include "core/documents/zip_container.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include <fmt/format.h>
#include <zip.h>

#include "core/common/error.hpp"
#include "core/common/files.hpp"
#include "core/common/text.hpp"

namespace corvane {

namespace {

struct ArchiveCloser {
    void operator()(zip_t* za) const { zip_discard(za); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;

struct EntryCloser {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};

std::string zip_error_text(int code) {
    zip_error_t err;
    zip_error_init_with_code(&err, code);
    std::string text = zip_error_strerror(&err);
    zip_error_fini(&err);
    return text;
}

// Opens the container in the open file `fd` for reading (through a descriptor of its own: `fd`
// stays the caller's): "<path> is not a plain file, so it does not open as a document" for anything
// else, "<path> does not open as a document (<reason>)" when it is no ZIP archive.
Archive open_container(int fd, const fs::path& path) {
    // Only a plain file: a named pipe would hold the thread.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        throw Error(fmt::format("{} is not a plain file, so it does not open as a document", path.string()));
    unique_fd own(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!own) throw_os_error(errno);
    int code = 0;
    zip_t* za = zip_fdopen(own.get(), ZIP_RDONLY, &code);
    // zip_fdopen takes the descriptor only when it succeeds.
    if (!za) throw Error(fmt::format("{} does not open as a document ({})", path.string(), zip_error_text(code)));
    own.release();
    return Archive(za);
}

// open_container of the file at `path`; the operating system's text when it does not open.
Archive open_container(const fs::path& path) {
    // Not blocking on open: a named pipe is refused instead of holding the thread.
    unique_fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!f) throw_os_error(errno);
    return open_container(f.get(), path);
}

// The DOS date and time 1980-01-01 00:00:00.
constexpr zip_uint16_t kDosTime1980 = 0;
constexpr zip_uint16_t kDosDate1980 = (0 << 9) | (1 << 5) | 1;
constexpr zip_uint32_t kRegularFile0644 = 0100644u << 16;

[[noreturn]] void throw_archive_error(zip_t* za) { throw Error(zip_strerror(za)); }

// Adds one new entry, dated and permitted as every entry the program writes itself.
void add_new_entry(zip_t* za, const std::string& name, std::string_view data, bool stored) {
    zip_source_t* src = zip_source_buffer(za, data.data(), data.size(), 0);
    if (!src) throw_archive_error(za);
    zip_int64_t idx = zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (idx < 0) {
        zip_source_free(src);
        throw_archive_error(za);
    }
    auto i = static_cast<zip_uint64_t>(idx);
    if (zip_set_file_compression(za, i, stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0) != 0 ||
        zip_file_set_dostime(za, i, kDosTime1980, kDosDate1980, 0) != 0 ||
        zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX, kRegularFile0644) != 0)
        throw_archive_error(za);
}

// Copies entry `i` of `from` into `to` without unpacking it.
void copy_entry_raw(zip_t* to, zip_t* from, zip_uint64_t i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(from, i, ZIP_FL_ENC_RAW, &st) != 0) throw_archive_error(from);
    const char* name = zip_get_name(from, i, ZIP_FL_ENC_RAW);
    if (!name) throw_archive_error(from);
    zip_source_t* src = zip_source_zip(to, from, i, 0, 0, -1);
    if (!src) throw_archive_error(to);
    zip_int64_t idx = zip_file_add(to, name, src, ZIP_FL_ENC_RAW);
    if (idx < 0) {
        zip_source_free(src);
        throw_archive_error(to);
    }
    auto j = static_cast<zip_uint64_t>(idx);
    // Asking for the entry's own method keeps its compressed bytes as they are.
    if ((st.valid & ZIP_STAT_COMP_METHOD) &&
        (st.comp_method == ZIP_CM_STORE || st.comp_method == ZIP_CM_DEFLATE) &&
        zip_set_file_compression(to, j, st.comp_method, 0) != 0)
        throw_archive_error(to);
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(from, i, 0, &opsys, &attributes) == 0)
        zip_file_set_external_attributes(to, j, 0, opsys, attributes);
    zip_uint32_t comment_len = 0;
    if (const char* comment = zip_file_get_comment(from, i, &comment_len, ZIP_FL_ENC_RAW); comment && comment_len)
        zip_file_set_comment(to, j, comment, static_cast<zip_uint16_t>(comment_len), 0);
    for (zip_flags_t where : {ZIP_FL_LOCAL, ZIP_FL_CENTRAL}) {
        zip_int16_t count = zip_file_extra_fields_count(from, i, where);
        for (zip_int16_t k = 0; k < count; ++k) {
            zip_uint16_t id = 0, len = 0;
            const zip_uint8_t* field = zip_file_extra_field_get(from, i, static_cast<zip_uint16_t>(k), &id, &len, where);
            if (field) zip_file_extra_field_set(to, j, id, ZIP_EXTRA_FIELD_NEW, field, len, where);
        }
    }
}

// A container built in memory; `finish` gives its bytes.
class MemoryZip {
public:
    MemoryZip() {
        zip_error_t err;
        zip_error_init(&err);
        source_ = zip_source_buffer_create(nullptr, 0, 0, &err);
        if (!source_) {
            std::string text = zip_error_strerror(&err);
            zip_error_fini(&err);
            throw Error(text);
        }
        zip_source_keep(source_);
        za_ = zip_open_from_source(source_, ZIP_TRUNCATE, &err);
        if (!za_) {
            std::string text = zip_error_strerror(&err);
            zip_error_fini(&err);
            zip_source_free(source_);
            throw Error(text);
        }
        zip_error_fini(&err);
    }
    ~MemoryZip() {
        if (za_) zip_discard(za_);
        zip_source_free(source_);
    }
    MemoryZip(const MemoryZip&) = delete;
    MemoryZip& operator=(const MemoryZip&) = delete;

    zip_t* archive() { return za_; }

    // The finished container's bytes.
    std::string finish() {
        if (zip_close(za_) != 0) throw_archive_error(za_);
        za_ = nullptr;
        std::string bytes;
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_source_stat(source_, &st) != 0 || zip_source_open(source_) != 0)
            throw Error(zip_error_strerror(zip_source_error(source_)));
        bytes.resize(st.size);
        zip_int64_t got = zip_source_read(source_, bytes.data(), bytes.size());
        zip_source_close(source_);
        if (got < 0 || static_cast<zip_uint64_t>(got) != st.size) throw Error("the new document could not be assembled");
        return bytes;
    }

private:
    zip_source_t* source_ = nullptr;
    zip_t* za_ = nullptr;
};

// The entry `part` of the open container as UTF-8 text; read_zip_text_entry's refusals.
std::string read_text_entry(const Archive& za, const fs::path& path, std::string_view part) {
    const std::string part_name(part);
    auto missing = [&] { return Error(fmt::format("{} has no {}; it may be damaged", path.string(), part)); };
    zip_int64_t idx = zip_name_locate(za.get(), part_name.c_str(), ZIP_FL_ENC_RAW);
    if (idx < 0) throw missing();
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za.get(), static_cast<zip_uint64_t>(idx), 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE))
        throw missing();
    if (st.size > kMaxZipEntryBytes)
        throw Error(fmt::format("{} is over {} MiB unpacked, too large to read", path.string(), kMaxZipEntryBytes >> 20));
    std::unique_ptr<zip_file_t, EntryCloser> file(zip_fopen_index(za.get(), static_cast<zip_uint64_t>(idx), 0));
    if (!file) throw missing();
    std::string text;
    text.resize(st.size);
    zip_uint64_t have = 0;
    while (have < st.size) {
        zip_int64_t n = zip_fread(file.get(), text.data() + have, st.size - have);
        if (n < 0) throw Error(zip_file_strerror(file.get()));
        if (n == 0) break;
        have += static_cast<zip_uint64_t>(n);
    }
    if (have != st.size) throw Error(fmt::format("{} ended early", part));
    // Reading to the end lets the reader check the entry's checksum.
    char probe;
    if (zip_fread(file.get(), &probe, 1) < 0) throw Error(zip_file_strerror(file.get()));
    if (!utf8_valid(text)) throw Error(fmt::format("{} is not valid UTF-8 text", part));
    return text;
}

}  // namespace

std::string read_zip_text_entry(const fs::path& path, std::string_view part) {
    return read_text_entry(open_container(path), path, part);
}

std::string read_zip_text_entry(int fd, const fs::path& path, std::string_view part) {
    return read_text_entry(open_container(fd, path), path, part);
}

std::string new_zip(const std::vector<NewZipEntry>& entries) {
    MemoryZip out;
    for (const NewZipEntry& e : entries) add_new_entry(out.archive(), e.name, e.data, e.stored);
    return out.finish();
}

void write_new_zip(const fs::path& path, const std::vector<NewZipEntry>& entries) {
    replace_file_contents(path, new_zip(entries));
}

std::string zip_with_entry_replaced(int fd, const fs::path& path, std::string_view part, std::string_view data) {
    Archive old = open_container(fd, path);
    MemoryZip out;
    zip_int64_t count = zip_get_num_entries(old.get(), 0);
    const std::string part_name(part);
    for (zip_int64_t i = 0; i < count; ++i) {
        auto index = static_cast<zip_uint64_t>(i);
        const char* name = zip_get_name(old.get(), index, ZIP_FL_ENC_RAW);
        if (!name) throw_archive_error(old.get());
        if (part_name == name)
            add_new_entry(out.archive(), part_name, data, false);
        else
            copy_entry_raw(out.archive(), old.get(), index);
    }
    return out.finish();
}

}  // namespace corvane
