/*
 * Gathers memory, thread count and graphics card into a Hardware record, and holds the text
 * parsers that this rests on. HardwareProbe reads memory and threads on each probe but runs
 * detect_gpu once, caching the answer under its mutex. detect_gpu tries its sources in turn and
 * hands their output to the parsers, which return none for text they cannot use, so that the next
 * source gets its chance. Programs go through run_program, where a caller's own function can take
 * the place of the real one.
 */
#include "core/common/process_limits.hpp"
#include "core/local/hardware.hpp"

#include <sched.h>
#include <sys/statvfs.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "core/common/files.hpp"
#include "core/common/text.hpp"
#include "core/local/program.hpp"
#include "core/runtime/runtime_paths.hpp"

namespace corvane {

namespace {

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The result is a view into the text passed in, even when empty; meminfo_total_kb relies on this
// for its pointer arithmetic.
std::string_view first_word(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && is_space(text[i])) ++i;
    size_t j = i;
    while (j < text.size() && !is_space(text[j])) ++j;
    return text.substr(i, j - i);
}

bool contains(std::string_view haystack, std::string_view needle) {
    return haystack.find(needle) != std::string_view::npos;
}

uint64_t read_ram_mb(const fs::path& proc_root) {
    try {
        auto kb = meminfo_total_kb(read_file(proc_root / "meminfo"));
        // From kB to MiB: 16384000 becomes 16000. A missing MemTotal line gives 0, like an
        // unreadable file.
        return kb ? *kb / 1024 : 0;
    } catch (const std::exception&) {
        return 0;  // unreadable: no memory share
    }
}

uint64_t available_threads() { return usable_cpus(); }

std::optional<ProgramOutput> run_program(const HardwareSources& sources, const std::vector<std::string>& argv,
                                         const fs::path& cwd) {
    if (sources.run) return sources.run(argv, cwd, sources.program_limit);
    return run_program_to_end(argv, cwd, sources.program_limit);
}

}  // namespace

nlohmann::json hardware_to_json(const Hardware& hardware) {
    nlohmann::json gpu = nullptr;
    if (hardware.gpu) {
        gpu = {{"name", hardware.gpu->name},
               {"vram_mb", hardware.gpu->vram_mb},
               {"kind", hardware.gpu->kind},
               {"integrated", hardware.gpu->integrated}};
    }
    return {{"ram_mb", hardware.ram_mb}, {"cpu_threads", hardware.cpu_threads}, {"gpu", std::move(gpu)}};
}

std::optional<uint64_t> parse_plain_unsigned(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tested before multiplying, so value * 10 + digit cannot wrap: 18446744073709551615 still
        // passes, and the same number ending in 6 is refused.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::optional<uint64_t> meminfo_total_kb(std::string_view text) {
    std::optional<uint64_t> answer;
    for_each_line(text, [&](std::string_view line) {
        // In these line callbacks, true goes on to the next line and false stops the walk.
        if (!line.starts_with("MemTotal:")) return true;
        std::string_view rest = line;
        std::string_view first = first_word(rest);
        // Drops everything up to the end of the first word, so the next first_word yields the
        // figure: "MemTotal:  16384000 kB" gives 16384000.
        rest.remove_prefix(static_cast<size_t>(first.data() + first.size() - rest.data()));
        answer = parse_plain_unsigned(first_word(rest));
        return false;
    });
    return answer;
}

bool is_integrated_gpu(std::string_view name, std::string_view kind, uint64_t vram_mb, uint64_t ram_mb) {
    const std::string lower = utf8_lower(utf8_lossy(name));
    if (contains(lower, "intel") || contains(lower, "iris") || contains(lower, "uhd") || contains(lower, "llvmpipe"))
        return true;
    // Settled before the memory comparison below, so a large NVIDIA card in a computer with little
    // memory is not taken for an integrated one.
    if (kind == "nvidia") return false;
    if (kind == "amd" && (contains(lower, "radeon graphics") || contains(lower, "radeon(tm) graphics") ||
                          (contains(lower, "vega") && contains(lower, "mobile"))))
        return true;
    // For the remaining cards, more than half of main memory suggests shared memory: 12000 of
    // 16000 MiB is integrated, 8000 of 16000 is not. With main memory unknown (0) the rule is off.
    return ram_mb != 0 && vram_mb * 2 > ram_mb;
}

std::optional<Gpu> gpu_from_device_list(std::string_view text, uint64_t ram_mb) {
    std::optional<Gpu> found;
    for_each_line(text, [&](std::string_view raw) {
        std::string_view line = trim_whitespace(raw);
        if (line.size() < 6 || !line.starts_with("Vulkan")) return true;
        const size_t colon = line.find(':');
        // A line that starts like a device but does not parse ends the search with none, rather
        // than moving on to a later device.
        if (colon == std::string_view::npos) return false;
        std::string_view after = line.substr(colon + 1);
        const size_t paren = after.find('(');
        if (paren == std::string_view::npos) return false;
        std::string name(trim_whitespace(after.substr(0, paren)));
        const std::string lower = utf8_lower(utf8_lossy(name));
        // A software renderer is no card; it is passed over before its figures are read.
        if (contains(lower, "llvmpipe")) return true;
        // For "Vulkan0: Some Card (8192 MiB)" the name is "Some Card" and the first word after the
        // parenthesis is 8192.
        auto vram = parse_plain_unsigned(first_word(after.substr(paren + 1)));
        if (!vram) return false;
        std::string kind = "other";
        // "NVK" is looked for in the name as written, since the lowered copy can no longer contain
        // capitals.
        if (contains(lower, "nvidia") || contains(name, "NVK")) kind = "nvidia";
        else if (contains(lower, "amd") || contains(lower, "radeon")) kind = "amd";
        // Must come before the next line, which moves name and kind away.
        const bool integrated = is_integrated_gpu(name, kind, *vram, ram_mb);
        found = Gpu{std::move(name), std::move(kind), *vram, integrated};
        return false;
    });
    return found;
}

std::optional<Gpu> gpu_from_nvidia_smi(std::string_view output) {
    std::optional<std::string_view> first;
    for_each_line(output, [&](std::string_view line) {
        first = line;
        return false;
    });
    if (!first) return std::nullopt;
    const size_t comma = first->find(',');
    if (comma == std::string_view::npos) return std::nullopt;
    std::string_view second = first->substr(comma + 1);
    // Cuts at a further comma if there is one; without it, find returns npos and substr keeps the
    // rest.
    second = second.substr(0, second.find(','));
    auto vram = parse_plain_unsigned(trim_whitespace(second));
    if (!vram || *vram == 0) return std::nullopt;
    return Gpu{std::string(trim_whitespace(first->substr(0, comma))), "nvidia", *vram, false};
}

std::optional<Gpu> gpu_from_drm(const fs::path& sys_root) {
    std::error_code ec;
    fs::directory_iterator it(sys_root / "class" / "drm", ec);
    if (ec) return std::nullopt;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::optional<std::string> text;
        try {
            text = read_file_if_exists(it->path() / "device" / "mem_info_vram_total");
        } catch (const std::exception&) {
            continue;  // an entry that cannot be read is passed over
        }
        if (!text) continue;
        auto bytes = parse_plain_unsigned(trim_whitespace(*text));
        // Exactly 10^9 bytes is still passed over. The figure is in bytes, so 8589934592 is
        // reported below as 8192 MiB.
        if (!bytes || *bytes <= 1'000'000'000) continue;
        return Gpu{"AMD GPU", "amd", *bytes / 1'048'576, false};
    }
    return std::nullopt;
}

namespace {

// The three ways of detection in order; none when no way finds a card.
std::optional<Gpu> detect_gpu(const HardwareSources& sources) {
    if (!sources.data_dir.empty()) {
        const fs::path dir = llama_runtime_dir(sources.data_dir);
        const fs::path program = llama_server_path(sources.data_dir);
        if (exists_following_links(program)) {
            if (auto out = run_program(sources, {program.string(), "--list-devices"}, dir)) {
                // Both output streams are searched, and the exit status is not consulted; unusable
                // text simply yields no card. The memory total is needed for the integrated test.
                const std::string text = utf8_lossy(out->out) + utf8_lossy(out->err);
                if (auto gpu = gpu_from_device_list(text, read_ram_mb(sources.proc_root))) return gpu;
            }
        }
    }
    if (auto out = run_program(sources, {sources.nvidia_smi, "--query-gpu=name,memory.total",
                                         "--format=csv,noheader,nounits"},
                               {})) {
        // Here a failed run is ignored, so an error message is never parsed as a card.
        if (out->success)
            if (auto gpu = gpu_from_nvidia_smi(utf8_lossy(out->out))) return gpu;
    }
    return gpu_from_drm(sources.sys_root);
}

}  // namespace

void HardwareProbe::set_sources(HardwareSources sources) {
    // Does not clear detected_, so a card already detected stays cached whatever the new sources
    // are.
    std::lock_guard lock(mutex_);
    sources_ = std::move(sources);
}

std::optional<Gpu> HardwareProbe::gpu() const {
    std::lock_guard lock(mutex_);
    // The flag is separate from gpu_ so that "no card" is remembered too and the programs are not
    // run again.
    if (!detected_) {
        gpu_ = detect_gpu(sources_);
        detected_ = true;
    }
    return gpu_;
}

Hardware HardwareProbe::probe() const {
    Hardware hw;
    hw.ram_mb = read_ram_mb(sources_.proc_root);
    hw.cpu_threads = available_threads();
    // gpu() takes the mutex itself and std::mutex is not recursive, so probe must not hold it at
    // this call.
    hw.gpu = gpu();
    return hw;
}

bool has_nvidia_gpu(const HardwareSources& sources) {
    auto out = run_program(sources, {sources.nvidia_smi, "-L"}, {});
    // Both must hold: the program gave a result at all, and it reported success.
    return out && out->success;
}

uint64_t free_disk_bytes(const fs::path& path) {
    struct statvfs st {};
    if (::statvfs(path.c_str(), &st) != 0) return 0;
    // f_bavail leaves out the blocks reserved for the superuser and is counted in units of
    // f_frsize; both are widened before multiplying.
    return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
}

}  // namespace corvane
