/*
 * Works out how many CPUs and file descriptors the process may use from what the kernel reports.
 * The CPU count starts from the affinity mask and is then lowered by the tightest cgroup quota
 * found, and io_thread_count clamps the result. Quota text from either cgroup version ends in
 * cpus_of_quota, where "no quota" and "unreadable" both become nothing and so leave the mask's
 * count alone. Nothing is cached: each call asks the kernel again.
 */
#include "core/common/process_limits.hpp"

#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace corvane {

namespace {

// The whole text must be one number once the spaces around it and the final line feed of a kernel
// file are gone. "max" and an empty text give nothing, while "-1" reads as -1 and is turned down
// later by cpus_of_quota.
std::optional<long long> number_of(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    long long value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<unsigned> cpus_of_quota(long long quota, long long period) {
    if (quota <= 0 || period <= 0) return std::nullopt;
    // Adding period - 1 rounds up: 150000 over 100000 is 249999 / 100000 = 2 CPUs, and 50000 over
    // 100000 is 1.
    return static_cast<unsigned>(std::max<long long>(1, (quota + period - 1) / period));
}

// Nothing when the file can't be opened, which is normal here: cgroup folders without a quota file
// are probed too.
std::optional<std::string> read_small_file(const std::string& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The smaller of two quotas, either of which may be missing.
std::optional<unsigned> tighter(std::optional<unsigned> a, std::optional<unsigned> b) {
    if (a && b) return std::min(*a, *b);
    return a ? a : b;
}

// `path` and each of its parents up to the root ("/a/b": "/a/b", "/a", "").
std::vector<std::string> path_and_parents(std::string path) {
    std::vector<std::string> out;
    while (!path.empty() && path != "/") {
        out.push_back(path);
        // Cuts the last component along with its slash, so "/a/b" becomes "/a" and then "". The
        // path must hold a "/", as cgroup paths do; with none, erase would throw
        // std::out_of_range.
        path.erase(path.rfind('/'));
    }
    out.emplace_back();
    return out;
}

// The tightest quota on this process's cgroup and its parents, cgroup v2 first, then v1's cpu
// controller. A container that shows its own cgroup as the root finds its files at the root.
std::optional<unsigned> cgroup_cpus() {
    std::string v2_path, v1_path;
    bool v2 = false, v1 = false;
    if (auto own = read_small_file("/proc/self/cgroup")) {
        std::istringstream lines(*own);
        std::string line;
        while (std::getline(lines, line)) {
            // A line is "id:controllers:path". For "4:cpu,cpuacct:/x" the controllers are
            // "cpu,cpuacct" and the path is "/x"; the v2 line has an empty controller list and
            // starts with "0::".
            auto first = line.find(':'), second = line.find(':', first + 1);
            if (first == std::string::npos || second == std::string::npos) continue;
            std::string controllers = line.substr(first + 1, second - first - 1), path = line.substr(second + 1);
            if (line.starts_with("0::")) {
                v2 = true;
                v2_path = path;
            }
            // Names are compared whole, so "cpuset" or "cpuacct" alone doesn't pass for "cpu".
            std::istringstream names(controllers);
            std::string name;
            while (std::getline(names, name, ','))
                if (name == "cpu") {
                    v1 = true;
                    v1_path = path;
                }
        }
    }
    std::optional<unsigned> cpus;
    if (v2)
        for (const auto& folder : path_and_parents(v2_path))
            if (auto text = read_small_file("/sys/fs/cgroup" + folder + "/cpu.max"))
                cpus = tighter(cpus, cpus_of_cgroup_v2(*text));
    // The v1 controller may be mounted under either name. When both lead to the same folder the
    // quota is read twice, which doesn't change a minimum.
    if (v1)
        for (const char* root : {"/sys/fs/cgroup/cpu", "/sys/fs/cgroup/cpu,cpuacct"})
            for (const auto& folder : path_and_parents(v1_path)) {
                auto quota = read_small_file(root + folder + "/cpu.cfs_quota_us");
                auto period = read_small_file(root + folder + "/cpu.cfs_period_us");
                if (quota && period) cpus = tighter(cpus, cpus_of_cgroup_v1(*quota, *period));
            }
    return cpus;
}

std::size_t soft_limit_of(const rlimit& limit) {
    // Callers get a finite number to size things from: 1048576 stands in for "unlimited".
    if (limit.rlim_cur == RLIM_INFINITY) return std::size_t{1} << 20;
    return static_cast<std::size_t>(limit.rlim_cur);
}

}  // namespace

std::optional<unsigned> cpus_of_cgroup_v2(std::string_view cpu_max) {
    auto space = cpu_max.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    auto quota = number_of(cpu_max.substr(0, space));  // "max" reads as no number: no quota
    auto period = number_of(cpu_max.substr(space + 1));
    if (!quota || !period) return std::nullopt;
    return cpus_of_quota(*quota, *period);
}

std::optional<unsigned> cpus_of_cgroup_v1(std::string_view quota_us, std::string_view period_us) {
    auto quota = number_of(quota_us);
    auto period = number_of(period_us);
    if (!quota || !period) return std::nullopt;
    return cpus_of_quota(*quota, *period);
}

unsigned usable_cpus() {
    unsigned cpus = 0;
    cpu_set_t set;
    CPU_ZERO(&set);
    // On failure the count stays 0 and becomes 1 below, so the caller still gets a usable number.
    if (::sched_getaffinity(0, sizeof(set), &set) == 0) cpus = static_cast<unsigned>(CPU_COUNT(&set));
    if (cpus == 0) cpus = 1;
    if (auto quota = cgroup_cpus()) cpus = std::min(cpus, *quota);
    return std::max(1u, cpus);
}

// One usable CPU gives 2 threads, 4 give 4, and 64 give 8.
unsigned io_thread_count() {
    return std::clamp(usable_cpus(), 2u, 8u);
}

std::size_t raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
    if (limit.rlim_cur < limit.rlim_max) {
        // The change is made on a copy, so a refused setrlimit leaves `limit` holding the values
        // still in force, which are then returned.
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    return soft_limit_of(limit);
}

std::size_t descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
    return soft_limit_of(limit);
}

}  // namespace corvane
