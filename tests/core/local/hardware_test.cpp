/*
 * Checks how the memory size and the graphics card are worked out from meminfo text, a device
 * list, nvidia-smi rows and files below a sys folder. The first tests give single parsers fixed
 * text. The large one joins the sources in a HardwareProbe with its own folders and program
 * runner, so that it can count runs and let one source after another yield no card. The probe
 * keeps the card it found but reads memory anew on each call.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/common/files.hpp"
#include "core/local/hardware.hpp"
#include "support/temp_dir.hpp"

namespace corvane {
namespace {

TEST(Hardware, MemTotal) {
    EXPECT_EQ(meminfo_total_kb("MemTotal:       16330264 kB\nMemFree: 1 kB\n"), 16330264u);
    // A leading plus, a carriage return and a missing last line break are accepted.
    EXPECT_EQ(meminfo_total_kb("MemFree: 1 kB\r\nMemTotal: +42 kB"), 42u);
    EXPECT_FALSE(meminfo_total_kb("MemFree: 1 kB\n"));
    EXPECT_FALSE(meminfo_total_kb("MemTotal: lots\nMemTotal: 5 kB\n"));  // the first line decides
    // Twenty nines exceed what 64 bits hold (about 1.8e19); the result is empty, not a wrapped
    // number.
    EXPECT_FALSE(meminfo_total_kb("MemTotal: 99999999999999999999 kB"));
}

TEST(Hardware, DeviceListLines) {
    auto gpu = gpu_from_device_list("Available devices:\n  Vulkan0: NVIDIA GeForce RTX 3060 (12288 MiB, 11874 MiB free)\n", 32000);
    EXPECT_EQ(gpu, (Gpu{"NVIDIA GeForce RTX 3060", "nvidia", 12288, false}));

    // llvmpipe is a software renderer, so its line is passed over although it comes first and
    // reports more memory.
    gpu = gpu_from_device_list("Vulkan0: llvmpipe (LLVM 17.0.6, 256 bits) (32768 MiB, 32768 MiB free)\n"
                               "Vulkan1: AMD Radeon RX 7800 XT (16368 MiB, 16000 MiB free)\n",
                               65536);
    EXPECT_EQ(gpu, (Gpu{"AMD Radeon RX 7800 XT", "amd", 16368, false}));

    EXPECT_FALSE(gpu_from_device_list("Vulkan0: AMD Radeon Graphics (RADV GFX1103_R1) (16384 MiB, 15000 MiB free)\n"
                                      "Vulkan1: NVIDIA X (8 MiB)\n",
                                      32000));
    // The second line is well formed, yet it does not make up for the first, which lacks its
    // colon.
    EXPECT_FALSE(gpu_from_device_list("Vulkan0 NVIDIA X (8 MiB)\nVulkan1: NVIDIA Y (8192 MiB)\n", 32000));
    EXPECT_EQ(gpu_from_device_list("Vulkan0: Mesa NVK card (8192 MiB)", 0)->kind, "nvidia");
    EXPECT_EQ(gpu_from_device_list("Vulkan0: Intel UHD Graphics 620 (4096 MiB)", 16000)->integrated, true);
}

TEST(Hardware, NvidiaSmiAndKernelDevices) {
    // The first row alone gives the card; a zero size, a missing column or empty text gives none.
    EXPECT_EQ(gpu_from_nvidia_smi("NVIDIA GeForce RTX 4090, 24564\nsecond, 1\n"),
              (Gpu{"NVIDIA GeForce RTX 4090", "nvidia", 24564, false}));
    EXPECT_FALSE(gpu_from_nvidia_smi("Foo, 0\n"));
    EXPECT_FALSE(gpu_from_nvidia_smi("Foo\n"));
    EXPECT_FALSE(gpu_from_nvidia_smi(""));

    TempDir sys;
    // 536870912 bytes are 512 MiB, too little to count here. The file stays when card1 is added,
    // so the next check shows the search going on to 8589934592 / 1048576 = 8192 MiB.
    put_file(sys / "class/drm/card0/device/mem_info_vram_total", "536870912\n");
    EXPECT_FALSE(gpu_from_drm(sys.path()));
    put_file(sys / "class/drm/card1/device/mem_info_vram_total", "8589934592\n");
    EXPECT_EQ(gpu_from_drm(sys.path()), (Gpu{"AMD GPU", "amd", 8192, false}));
    EXPECT_FALSE(gpu_from_drm(sys / "none"));
}

TEST(Hardware, IntegratedCards) {
    EXPECT_TRUE(is_integrated_gpu("Intel(R) UHD Graphics 620", "other", 1000, 16000));
    EXPECT_TRUE(is_integrated_gpu("AMD Radeon Graphics", "amd", 1000, 16000));
    EXPECT_TRUE(is_integrated_gpu("AMD Radeon RX Vega 8 Mobile", "amd", 1000, 16000));
    EXPECT_FALSE(is_integrated_gpu("NVIDIA GeForce RTX 3060", "nvidia", 12288, 16000));
    // Where the name tells nothing, the share of main memory decides: 12000 of 16000 MiB is
    // integrated, 4000 is not. With a main memory of 0 there is no share to judge by, and the
    // answer is no.
    EXPECT_TRUE(is_integrated_gpu("Some card", "other", 12000, 16000));
    EXPECT_FALSE(is_integrated_gpu("Some card", "other", 4000, 16000));
    EXPECT_FALSE(is_integrated_gpu("Some card", "other", 12000, 0));
}

TEST(Hardware, DetectsInOrderOnceAndReadsMemoryEachTime) {
    TempDir root;
    put_file(root / "proc/meminfo", "MemTotal: 16330264 kB\n");
    put_file(root / "data/runtime/llama/llama-server", "");
    put_file(root / "sys/class/drm/card0/device/mem_info_vram_total", "8589934592");

    std::atomic<int> runs{0};
    std::vector<std::vector<std::string>> seen;
    std::mutex seen_mutex;
    HardwareSources sources;
    sources.proc_root = root / "proc";
    sources.sys_root = root / "sys";
    sources.data_dir = root / "data";
    sources.nvidia_smi = "fake-smi";
    sources.run = [&](const std::vector<std::string>& argv, const fs::path& cwd,
                      std::chrono::milliseconds limit) -> std::optional<ProgramOutput> {
        // Several threads probe below, so the counter is atomic and the list is locked.
        ++runs;
        std::lock_guard lock(seen_mutex);
        seen.push_back(argv);
        EXPECT_EQ(limit, std::chrono::seconds(10));
        if (argv[1] == "--list-devices") {
            EXPECT_EQ(cwd, root / "data/runtime/llama");
            // A successful run that names no device yields no card, so the probe goes on to
            // nvidia-smi and then to the sys folder.
            return ProgramOutput{"no devices\n", "", true};
        }
        return ProgramOutput{"NVIDIA A, 100\n", "", false};  // exits non-zero: passed over
    };
    HardwareProbe probe(sources);

    std::vector<std::thread> threads;
    // Four callers at once and a fifth afterwards must share one detection, or the run count would
    // rise above 2.
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { probe.probe(); });
    for (auto& t : threads) t.join();
    Hardware hw = probe.probe();
    EXPECT_EQ(runs.load(), 2);  // the device list and nvidia-smi, once
    EXPECT_EQ(seen[1], (std::vector<std::string>{"fake-smi", "--query-gpu=name,memory.total", "--format=csv,noheader,nounits"}));
    // 16330264 / 1024 is 15947.5, rounded down.
    EXPECT_EQ(hw.ram_mb, 15947u);
    EXPECT_GE(hw.cpu_threads, 1u);
    EXPECT_EQ(hw.gpu, (Gpu{"AMD GPU", "amd", 8192, false}));

    // hw is an earlier copy and keeps 15947 for the JSON check below, while a new call finds no
    // total and reports 0.
    put_file(root / "proc/meminfo", "nothing");
    EXPECT_EQ(probe.probe().ram_mb, 0u);

    EXPECT_EQ(hardware_to_json(hw).dump(),
              R"({"cpu_threads":)" + std::to_string(hw.cpu_threads) +
                  R"(,"gpu":{"integrated":false,"kind":"amd","name":"AMD GPU","vram_mb":8192},"ram_mb":15947})");
}

TEST(Hardware, FreeDiskSpace) {
    TempDir dir;
    EXPECT_GT(free_disk_bytes(dir.path()), 0u);
    EXPECT_EQ(free_disk_bytes(dir / "missing/deeper"), 0u);
}

}  // namespace
}  // namespace corvane
