/*
 * Checks how the usable CPUs and the limit of open files are worked out. The cgroup readers are
 * handed their text directly, while the other two tests change real kernel state: the affinity of
 * one short-lived thread, and the descriptor limit of the whole process.
 */
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/resource.h>

#include <thread>

#include "core/common/process_limits.hpp"

namespace corvane {
namespace {

TEST(ProcessLimits, CgroupQuotasReadAsWholeCpusRoundedUp) {
    struct Case {
        const char* text;
        std::optional<unsigned> cpus;
    };
    // Quota, then period: 150000 / 100000 is 1.5 and rounds up to 2. No limit (`max`), unreadable
    // text and a zero quota all give nullopt.
    const Case v2[] = {
        {"200000 100000\n", 2u}, {"150000 100000", 2u}, {"50000 100000", 1u}, {"max 100000\n", std::nullopt},
        {"", std::nullopt},      {"x y", std::nullopt}, {"0 100000", std::nullopt},
    };
    for (const auto& c : v2) EXPECT_EQ(cpus_of_cgroup_v2(c.text), c.cpus) << c.text;
    EXPECT_EQ(cpus_of_cgroup_v1("-1\n", "100000\n"), std::nullopt);
    EXPECT_EQ(cpus_of_cgroup_v1("300000\n", "100000\n"), 3u);
    EXPECT_EQ(cpus_of_cgroup_v1("nonsense", "100000"), std::nullopt);
}

TEST(ProcessLimits, UsableCpusFollowTheAffinityMask) {
    // A thread pinned to one CPU sees one, whatever the computer has.
    unsigned seen = 0, io_threads = 0;
    std::thread pinned([&] {
        cpu_set_t all;
        CPU_ZERO(&all);
        ASSERT_EQ(::sched_getaffinity(0, sizeof(all), &all), 0);
        cpu_set_t one;
        CPU_ZERO(&one);
        // Picks a CPU the present mask allows, since CPU 0 may be outside it.
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &all)) {
                CPU_SET(cpu, &one);
                break;
            }
        // Pid 0 means the calling thread, so the test's own thread keeps its mask.
        ASSERT_EQ(::sched_setaffinity(0, sizeof(one), &one), 0);
        seen = usable_cpus();
        io_threads = io_thread_count();
    });
    pinned.join();
    EXPECT_EQ(seen, 1u);
    EXPECT_EQ(io_threads, 2u);  // never fewer than two
    EXPECT_GE(usable_cpus(), 1u);
    EXPECT_LE(usable_cpus(), std::thread::hardware_concurrency());
}

TEST(ProcessLimits, TheSoftDescriptorLimitIsRaisedToTheHardOne) {
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_max == RLIM_INFINITY || limit.rlim_max < 128)
        GTEST_SKIP() << "this computer's hard limit of open files is not a finite one to raise to, "
                        "which the setup does not change";
    rlimit lowered = limit;
    // Only the soft limit goes down: an unprivileged process could not raise a lowered hard limit
    // again.
    lowered.rlim_cur = 100;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    EXPECT_EQ(descriptor_limit(), 100u);
    EXPECT_EQ(raise_descriptor_limit(), limit.rlim_max);
    EXPECT_EQ(descriptor_limit(), limit.rlim_max);
}

}  // namespace
}  // namespace corvane
