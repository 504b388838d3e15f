// This computer's hardware as local models are judged and run against it: total memory, the
// processor threads this process may use, and the graphics card. The card is detected once per
// probe object (one per process, held by the local-model state): by the model runner's device
// list, then nvidia-smi, then the kernel's graphics devices. Memory and threads are read at every
// probe. Nothing here reports an error: what cannot be read counts as absent.
//
// Probing reads files and may run programs, so it is blocking work: call it through run_blocking.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/local/program.hpp"

namespace corvane {

namespace fs = std::filesystem;

struct Gpu {
    std::string name;
    std::string kind;  // "nvidia", "amd" or "other"
    uint64_t vram_mb = 0;
    bool integrated = false;  // built into the processor, sharing system memory
    bool operator==(const Gpu&) const = default;
};

struct Hardware {
    uint64_t ram_mb = 0;       // MemTotal in MiB; 0 when unknown
    uint64_t cpu_threads = 4;  // processors this process may use; 4 when unknown
    std::optional<Gpu> gpu;
    bool operator==(const Hardware&) const = default;
};

// {"cpu_threads", "gpu" (object or null), "ram_mb"}; a card as {"integrated", "kind", "name", "vram_mb"}.
nlohmann::json hardware_to_json(const Hardware& hardware);

// The probe's sources; tests point them at folders and programs of their own.
struct HardwareSources {
    fs::path proc_root = "/proc";  // meminfo is read here
    fs::path sys_root = "/sys";    // class/drm is listed here
    fs::path data_dir;             // runtime/llama/llama-server is asked for its devices; empty: skipped
    std::string nvidia_smi = "nvidia-smi";
    std::chrono::milliseconds program_limit{10'000};  // a hung driver cannot block every probe
    ProgramCall run;  // empty: the process module's run-to-end
};

// Detects the card once and probes the rest at every call. Thread-safe: concurrent first probes
// detect once, the later ones waiting for the first.
class HardwareProbe {
public:
    HardwareProbe() = default;
    explicit HardwareProbe(HardwareSources sources) : sources_(std::move(sources)) {}
    HardwareProbe(const HardwareProbe&) = delete;
    HardwareProbe& operator=(const HardwareProbe&) = delete;

    // Replaces the sources; only before the first probe.
    void set_sources(HardwareSources sources);
    const HardwareSources& sources() const { return sources_; }

    Hardware probe() const;
    std::optional<Gpu> gpu() const;

private:
    HardwareSources sources_;
    mutable std::mutex mutex_;  // guards detected_ and gpu_, held while the card is detected
    mutable bool detected_ = false;
    mutable std::optional<Gpu> gpu_;
};

// The MemTotal value in kB of a /proc/meminfo text.
std::optional<uint64_t> meminfo_total_kb(std::string_view text);

// The first usable card of the model runner's "--list-devices" output (llvmpipe skipped); none
// when a "Vulkan" line is malformed or no line gives a card.
std::optional<Gpu> gpu_from_device_list(std::string_view text, uint64_t ram_mb);

// The card of nvidia-smi's first "name, memory" line; none without a positive memory figure.
std::optional<Gpu> gpu_from_nvidia_smi(std::string_view output);

// The first kernel graphics device under <sys_root>/class/drm with more than 10^9 bytes of memory.
std::optional<Gpu> gpu_from_drm(const fs::path& sys_root);

bool is_integrated_gpu(std::string_view name, std::string_view kind, uint64_t vram_mb, uint64_t ram_mb);

// Whether "nvidia-smi -L" runs and succeeds; runs it at every call.
bool has_nvidia_gpu(const HardwareSources& sources = {});

// Bytes available to an unprivileged user on the file system holding the path; 0 when unknown.
uint64_t free_disk_bytes(const fs::path& path);

// An unsigned decimal with an optional leading "+", nothing else; none on overflow.
std::optional<uint64_t> parse_plain_unsigned(std::string_view text);

}  // namespace corvane
