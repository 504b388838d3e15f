// Backups of a mostly-media account folder: building the sealed backup file (streamed through the
// seal into its .part file) and opening and checking it before a restore. The folder holds
// CORVANE_BACKUP_BENCH_MB megabytes (1024 unless set): 90% incompressible media files of 8 MB, the
// rest small text files. "extra_MB" is the extra memory of a build: its peak resident memory less
// what the process held before it.
#include <benchmark/benchmark.h>


#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <cstring>
#include <string>

#include "bench_env.hpp"
#include "peak_memory.hpp"
#include "core/backup/archive.hpp"
#include "core/backup/sealed_file.hpp"
#include "core/common/files.hpp"
#include "core/config/paths.hpp"
#include "core/store/store.hpp"

namespace corvane {
namespace {

using bench::reset_peak_rss;
using bench::status_kb;

struct Folder {
    AppPaths paths;
    std::optional<ChatStore> store;
    std::filesystem::path backup;
    int64_t bytes = 0;
    AccountKey key{};

    Folder() {
        const std::filesystem::path root = bench::scratch_folder("corvane-backup-bench");
        paths.account_dir = root / "account";
        paths.data_dir = root;
        backup = root / "out.cvnbackup";
        create_dirs(paths.account_dir / "media");
        create_dirs(paths.account_dir / "agents");
        store = open_chat_store(chat_db_path(paths.account_dir), "bench-node");
        key.fill(0x5a);
        const int64_t total = bench::env_size("CORVANE_BACKUP_BENCH_MB", 1024) << 20;
        std::mt19937_64 random(42);
        std::string media(8 << 20, '\0');
        for (int n = 0; bytes < total * 9 / 10; ++n) {
            for (size_t i = 0; i + 8 <= media.size(); i += 8) {
                const uint64_t v = random();
                std::memcpy(media.data() + i, &v, 8);
            }
            write_file(paths.account_dir / "media" / ("clip-" + std::to_string(n) + ".mp4"), media);
            bytes += static_cast<int64_t>(media.size());
        }
        const std::string text(64 << 10, 'a');
        for (int n = 0; bytes < total; ++n) {
            write_file(paths.account_dir / "agents" / ("note-" + std::to_string(n) + ".md"), text);
            bytes += static_cast<int64_t>(text.size());
        }
    }
    ~Folder() {
        store.reset();
        remove_all_quietly(paths.data_dir);
    }
};

Folder& folder() {
    static Folder instance;
    return instance;
}

void BM_BuildSealedBackup(benchmark::State& state) {
    Folder& f = folder();
    const int64_t before = status_kb("VmRSS:");
    reset_peak_rss();
    for (auto _ : state) write_sealed_backup_file(f.paths, *f.store, {}, f.key, "acc-bench", f.backup);
    state.SetBytesProcessed(state.iterations() * f.bytes);
    state.counters["extra_MB"] = static_cast<double>(status_kb("VmHWM:") - before) / 1024.0;
}

void BM_OpenAndCheckBackup(benchmark::State& state) {
    Folder& f = folder();
    if (!std::filesystem::exists(f.backup)) write_sealed_backup_file(f.paths, *f.store, {}, f.key, "acc-bench", f.backup);
    const int64_t size = static_cast<int64_t>(std::filesystem::file_size(f.backup));
    for (auto _ : state) {
        const std::string archive = read_backup_file_at(f.key, f.backup);
        check_backup_archive(archive);
    }
    state.SetBytesProcessed(state.iterations() * size);
}

BENCHMARK(BM_BuildSealedBackup)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_OpenAndCheckBackup)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace
}  // namespace corvane

BENCHMARK_MAIN();
