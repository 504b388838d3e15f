#include "core/runtime/copies.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/common/blocking.hpp"
#include "core/common/error.hpp"
#include "core/common/files.hpp"
#include "core/common/text.hpp"

namespace corvane {

fs::path need_folder(const fs::path& path) {
    if (!is_dir_following_links(path)) throw Error("Pick the folder that holds its files.");
    return path;
}

fs::path need_file(const fs::path& path) {
    if (!is_file_following_links(path)) throw Error("Pick the file itself, not a folder.");
    return path;
}

std::string read_file_head(const fs::path& path, std::size_t n) {
    unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) throw_os_error(errno);
    std::string out(n, '\0');
    ssize_t got;
    do {
        got = ::read(fd.get(), out.data(), n);
    } while (got < 0 && errno == EINTR);
    if (got < 0) throw_os_error(errno);
    out.resize(static_cast<size_t>(got));
    return out;
}

void check_json_file(const fs::path& path) {
    std::string text = read_file(path);
    if (!nlohmann::json::accept(text))
        throw Error(fmt::format("{} in that folder is damaged (it does not read as JSON).", path_file_name(path)));
}

std::string path_file_name(const fs::path& path) {
    std::string text = path.string();
    for (;;) {
        if (text.size() > 1 && text.back() == '/') {
            text.pop_back();
        } else if (text.size() > 2 && text.compare(text.size() - 2, 2, "/.") == 0) {
            text.resize(text.size() - 2);
        } else {
            break;
        }
    }
    size_t slash = text.rfind('/');
    std::string name = slash == std::string::npos ? text : text.substr(slash + 1);
    if (name == "." || name == "..") return "";
    return utf8_lossy(name);
}

std::string load_size_text(uint64_t bytes) {
    if (bytes < 1'000'000) return fmt::format("{} bytes", bytes);
    if (bytes < 1'000'000'000) return fmt::format("{} MB", std::llround(static_cast<double>(bytes) / 1e6));
    return fmt::format("{:.2f} GB", static_cast<double>(bytes) / 1e9);
}

bool is_main_gguf_name(const std::filesystem::path& path) {
    std::string name = utf8_lossy(path.filename().string());
    return name.ends_with(".gguf") && !name.starts_with("mmproj");
}

namespace {

// The first entry of the folder whose path passes the test; unreadable entries are skipped.
template <class Test>
std::optional<fs::path> first_entry(const fs::path& folder, Test test) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) throw_os_error(ec.value());
    for (; !ec && it != fs::directory_iterator(); it.increment(ec))
        if (test(it->path())) return it->path();
    return std::nullopt;
}

}  // namespace

std::optional<fs::path> find_main_model_file(const fs::path& folder) {
    return first_entry(folder, [](const fs::path& p) { return is_main_gguf_name(p); });
}

std::optional<fs::path> find_picture_part_file(const fs::path& folder) {
    return first_entry(folder, [](const fs::path& p) {
        std::string name = path_file_name(p);
        return name.starts_with("mmproj") && name.ends_with(".gguf");
    });
}

std::vector<std::string> requested_file_names(const std::vector<std::string>& paths) {
    std::vector<std::string> out;
    out.reserve(paths.size());
    for (const auto& path : paths) out.push_back(path.substr(path.rfind('/') + 1));
    return out;
}

namespace {

// The blocking copy of one file; see copy_with_progress.
uint64_t copy_file_blocking(const fs::path& source, const fs::path& destination, const std::string& label,
                            const ProgressSender& progress) {
    using Clock = std::chrono::steady_clock;
    constexpr size_t kBuffer = 4 * 1024 * 1024;
    if (destination.has_parent_path()) create_dirs(destination.parent_path());
    struct stat st {};
    if (::stat(source.c_str(), &st) != 0) throw_os_error(errno);
    const uint64_t total = static_cast<uint64_t>(st.st_size);
    unique_fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) throw_os_error(errno);
    AtomicFileWriter out(destination, {.mode = 0644, .exact_mode = false});
    uint64_t count = 0;
    std::vector<char> buffer(kBuffer);
    const auto started = Clock::now();
    auto last = started;
    for (;;) {
        ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_os_error(errno);
        }
        if (n == 0) break;
        out.write(std::string_view(buffer.data(), static_cast<size_t>(n)));
        count += static_cast<uint64_t>(n);
        auto now = Clock::now();
        if (std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count() > 400) {
            last = now;
            double seconds = std::max(std::chrono::duration<double>(now - started).count(), 0.001);
            progress.offer(nlohmann::json{{"completed", count},
                                          {"speed", static_cast<uint64_t>(static_cast<double>(count) / seconds)},
                                          {"status", label},
                                          {"total", total}});
        }
    }
    if (count != total) throw Error(fmt::format("the copy stopped part-way ({} of {} bytes)", count, total));
    out.commit();
    return count;
}

}  // namespace

boost::asio::awaitable<uint64_t> copy_with_progress(fs::path source, fs::path destination, std::string label,
                                                    ProgressSender progress, BlockingPool& blocking) {
    auto job = [source = std::move(source), destination = std::move(destination), label = std::move(label),
                progress = std::move(progress)] { return copy_file_blocking(source, destination, label, progress); };
    co_return co_await run_blocking(blocking, std::move(job));
}

std::vector<std::pair<std::string, fs::path>> folder_files(const fs::path& folder, const CopyFilter& accept) {
    std::vector<std::pair<std::string, fs::path>> files;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->path().filename().string().starts_with('.')) {
            // Nothing in a hidden folder counts: it is not walked.
            it.disable_recursion_pending();
            continue;
        }
        std::error_code kind_ec;
        if (it->is_symlink(kind_ec) || !it->is_regular_file(kind_ec)) continue;
        std::string relative = utf8_lossy(it->path().lexically_relative(folder).generic_string());
        std::replace(relative.begin(), relative.end(), '\\', '/');
        // A backslash may have made a component of its own out of part of a name.
        bool hidden = false;
        for (size_t start = 0; start <= relative.size();) {
            const size_t slash = std::min(relative.find('/', start), relative.size());
            if (relative.compare(start, 1, ".") == 0 && slash > start) hidden = true;
            start = slash + 1;
        }
        if (hidden || !accept(relative)) continue;
        files.emplace_back(std::move(relative), it->path());
    }
    return files;
}

boost::asio::awaitable<uint64_t> copy_folder_with_progress(fs::path source, fs::path destination, std::string label,
                                                           CopyFilter filter, ProgressSender progress,
                                                           BlockingPool& blocking) {
    auto job = [source = std::move(source), destination = std::move(destination), label = std::move(label),
                filter = std::move(filter), progress = std::move(progress)]() -> uint64_t {
        const std::vector<std::pair<std::string, fs::path>> files = folder_files(source, filter);
        if (files.empty()) throw Error("That folder has none of the files this needs.");

        fs::path work = destination;
        work += ".copying";
        remove_all_quietly(work);
        uint64_t sum = 0;
        try {
            for (size_t i = 0; i < files.size(); ++i) {
                std::string step = fmt::format("{} ({} of {})", label, i + 1, files.size());
                sum += copy_file_blocking(files[i].second, work / files[i].first, step, progress);
            }
            remove_all_quietly(destination);
            if (::rename(work.c_str(), destination.c_str()) != 0) throw_os_error(errno);
        } catch (...) {
            remove_all_quietly(work);
            throw;
        }
        return sum;
    };
    co_return co_await run_blocking(blocking, std::move(job));
}

}  // namespace corvane
