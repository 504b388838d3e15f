// The hot paths of the automations, the mailbox and the calendars:
//
//   BM_Route/hook          POST /api/hooks/<id> with a good token (the run it starts is detached), on
//   BM_Route/changes       one keep-alive connection, beside GET /api/changes on the same node
//   BM_LoopPass            one automation pass over 100 automations, 20 of them watching folders of
//                          2,000 unchanged files: no run started; "rss_growth_kb" over 1,000 passes
//   BM_ListHeaders/ours    20 headers listed from the test's Dovecot through the mailbox, beside
//   BM_ListHeaders/curl    libcurl alone sending the same two commands (UID SEARCH, UID FETCH)
//   BM_CalDavAnswer        a 5 MB CalDAV answer of 5,000 events read into entries
#include <benchmark/benchmark.h>

#include <curl/curl.h>
#include <sys/resource.h>

#include <fstream>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <memory>
#include <string>

#include "bench_env.hpp"
#include "bench_node.hpp"
#include "core/assembly/state_assembly.hpp"
#include "route_latency.hpp"
#include "core/common/blocking.hpp"
#include "core/common/files.hpp"
#include "core/config/config_file.hpp"
#include "core/config/secrets.hpp"
#include "core/connectors/automations.hpp"
#include "core/connectors/calendar.hpp"
#include "core/connectors/google_sign_in.hpp"
#include "core/connectors/ical.hpp"
#include "core/connectors/mailbox.hpp"
#include "core/state/state.hpp"
#include "server/node.hpp"
#include "support/mail_servers.hpp"
#include "support/run_async.hpp"
#include "support/scoped_env.hpp"
#include "support/test_ca.hpp"

namespace corvane {
namespace {

// ---- the web-call route ---------------------------------------------------------------------------

struct HookNode {
    // The constructor needs this folder first: the members are initialised before its body runs,
    // so the config and secrets have somewhere to go.
    fs::path dir = bench::scratch_folder("corvane-connectors-bench");
    std::unique_ptr<NodeProcess> node;
    HookNode() {
        AppPaths paths = bench::keyed_data_folder(dir);
        AppConfig config = load_app_config(paths);
        TriggerConfig hook;
        hook.id = "hook";
        hook.kind = TriggerKind::webhook;
        hook.agent = "nobody";  // its runs end at once: the route is measured, not the agent
        hook.prompt = "{{body}}";
        // The config holds only a reference. The part after "secret:" is the key under which the
        // token itself is stored in the secrets below, so the two names must stay equal.
        hook.token = "secret:hook_hook_token";
        config.triggers.push_back(hook);
        save_app_config(config, paths);
        Secrets secrets = load_secrets(paths);
        secrets["hook_hook_token"] = "bench-token";
        save_secrets(secrets, paths);
        // Each accepted call's run ends at once with a warning; the measurement does not need them.
        spdlog::set_level(spdlog::level::err);
        node = std::make_unique<NodeProcess>(load_engine(paths), "127.0.0.1", 0, bench::offline_node_options(), 2);
    }
    ~HookNode() {
        // The node is stopped before its data folder is removed, so it does not run on deleted
        // files. The error_code overload keeps a failed removal from throwing out of the
        // destructor.
        node.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

// Built on the first call and shared by both BM_Route cases, so the two routes are measured on the
// same node; it is torn down at process exit.
HookNode& hook_node() {
    static HookNode node;
    return node;
}

// For "changes" the request text stays empty and only the target is given; for "hook" the whole
// HTTP request is written out here, token included.
void BM_Route(benchmark::State& state, const std::string& which) {
    const uint16_t port = hook_node().node->port();
    std::string request;
    if (which == "hook") {
        const std::string body = R"({"event":"push"})";
        // The length is taken from the body, 16 bytes here. On a keep-alive connection a wrong
        // length would shift the start of the next request.
        request = "POST /api/hooks/hook HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer bench-token\r\n"
                  "Content-Type: application/json\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    bench::measure_route(state, port, "/api/changes", request, 2000, 200);
}
// One iteration is enough, since the single call to measure_route already sends the 2,000 measured
// requests.
BENCHMARK_CAPTURE(BM_Route, hook, std::string("hook"))->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Route, changes, std::string("changes"))->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- one pass of the automation loop -----------------------------------------------------------------

long rss_kb() {
    // The first two fields of statm are the total and the resident size, both counted in pages,
    // not bytes.
    std::ifstream in("/proc/self/statm");
    long pages = 0, resident = 0;
    in >> pages >> resident;
    // With 4,096-byte pages each page is 4 kB, so 1,000 resident pages give 4000.
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// Processor time of the whole process (all threads) so far.
double cpu_ms() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
    // User and system time are added over all threads, so the result can grow faster than the wall
    // clock when several workers are busy.
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// Builds a config of 20 watching, 40 cron and 40 webhook automations, then drives
// trigger_loop_pass by hand with a simulated clock. The callbacks only count, so a start shows up
// as an error at the end instead of running an agent.
void BM_LoopPass(benchmark::State& state) {
    const fs::path dir = bench::scratch_folder("corvane-loop-bench");
    AppPaths paths = resolve_data_folder(dir);
    AppConfig config = load_app_config(paths);
    for (int i = 0; i < 100; ++i) {
        TriggerConfig t;
        t.id = fmt::format("t{}", i);
        t.agent = "ann";
        t.prompt = "go";
        if (i < 20) {
            t.kind = TriggerKind::watch;
            const fs::path folder = dir / fmt::format("watch-{}", i);
            create_dirs(folder);
            for (int f = 0; f < 2000; ++f) write_file(folder / fmt::format("file-{}.txt", f), "x");
            t.path = folder.string();
        } else if (i < 60) {
            t.kind = TriggerKind::cron;
            // The fields ask for 03:00 on 31 February, a date that does not exist.
            t.schedule = "0 3 31 2 *";  // never
        } else {
            t.kind = TriggerKind::webhook;
        }
        config.triggers.push_back(t);
    }
    save_app_config(config, paths);
    auto engine = load_engine(paths);
    auto blocking = std::make_shared<BlockingPool>(4);
    // Carried from pass to pass: without it each pass would meet the folders as if for the first
    // time.
    TriggerLoopMemory memory;
    size_t started = 0;
    TriggerStarts starts;
    starts.cron = [&](TriggerConfig) { ++started; };
    starts.file = [&](TriggerConfig, std::string) { ++started; };
    SysTime t = now() + std::chrono::seconds(10);  // every file has settled
    auto pass = [&] {
        test::run_async(trigger_loop_pass(engine, blocking, memory, t, starts));
        // The clock handed to the loop moves 10 s per pass without sleeping, so the 1,211 passes
        // of a run cover over three hours of simulated time.
        t += std::chrono::seconds(10);
    };
    pass();  // the folders' first reading
    // Ten more passes let caches and allocations settle before the memory baseline is read.
    for (int i = 0; i < 10; ++i) pass();
    const long before = rss_kb();
    const double cpu_before = cpu_ms();
    // Counted by hand for the per-pass average, which divides by at least 1 so that a run without
    // iterations does not divide by zero.
    int64_t measured = 0;
    for (auto _ : state) {
        pass();
        ++measured;
    }
    // The work of every thread (the folders are read on the pool's workers at once).
    state.counters["cpu_ms_per_pass"] = (cpu_ms() - cpu_before) / static_cast<double>(std::max<int64_t>(1, measured));
    // These passes lie outside the timed loop and after the processor time is read, so they affect
    // neither figure. The memory growth counts from the earlier baseline and so spans the 200
    // measured passes as well.
    for (int i = 0; i < 1000; ++i) pass();
    state.counters["rss_growth_kb"] = static_cast<double>(rss_kb() - before);
    if (started) state.SkipWithError("a pass over unchanged folders started a run");
    engine.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
}
// A fixed count keeps the library from calling the function again with growing counts, which would
// write the 40,000 files each time.
BENCHMARK(BM_LoopPass)->Unit(benchmark::kMillisecond)->Iterations(200);

// ---- listing headers from Dovecot ------------------------------------------------------------------

struct MailBench {
    // The order of the members matters: the certificates are made inside dir, and ca reads the
    // path out of certs.
    fs::path dir = bench::scratch_folder("corvane-mail-bench");
    test::TestCertificates certs = test::make_test_certificates(dir / "certs");
    std::unique_ptr<test::DovecotServer> dovecot;
    ScopedEnv ca{"MG_CA_FILE", certs.ca_file.string()};
    MailBench() {
        dovecot = std::make_unique<test::DovecotServer>(dir / "dovecot", certs);
        // The object stays usable without a running server: BM_ListHeaders asks ready() again and
        // skips with the reason from why().
        if (!dovecot->ready()) return;
        dovecot->add_user("ann@example.test", "secret1");
        // A new mailbox numbers its messages from 1, so these get the UIDs 1 to 40 that the curl
        // case relies on.
        for (int i = 0; i < 40; ++i)
            dovecot->append("ann@example.test", "secret1", "INBOX",
                            "From: Bob <bob@example.test>\r\nSubject: Message " + std::to_string(i) +
                                "\r\nDate: Tue, 1 Jul 2003 10:52:37 +0200\r\n\r\nHello.\r\n");
    }
    ~MailBench() {
        dovecot.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

MailBench& mail_bench() {
    static MailBench bench;
    return bench;
}

// Returning the full size tells libcurl that the data was taken; another value would abort the
// transfer. Without a callback libcurl would write the answer to standard output.
size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

void BM_ListHeaders(benchmark::State& state, bool ours) {
    MailBench& m = mail_bench();
    if (!m.dovecot->ready()) {
        state.SkipWithError(m.dovecot->why().c_str());
        return;
    }
    EmailAccount account;
    account.address = account.user = "ann@example.test";
    account.password = "secret1";
    account.imap_host = "127.0.0.1";
    account.imap_port = m.dovecot->imap_port();
    GoogleSignIns google;
    const std::string url = "imap://127.0.0.1:" + std::to_string(m.dovecot->imap_port()) + "/INBOX";
    for (auto _ : state) {
        if (ours) {
            auto rows = list_mail({}, account, "INBOX", 20, false, google);
            // Checks the count so that a short or empty listing is not reported as a fast one.
            if (rows.size() != 20) state.SkipWithError("not 20 rows");
            benchmark::DoNotOptimize(rows);
            continue;
        }
        // A new handle per iteration means that connecting, TLS and login are part of the time;
        // the two commands within it can share one connection.
        CURL* e = curl_easy_init();
        curl_easy_setopt(e, CURLOPT_URL, url.c_str());
        curl_easy_setopt(e, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
        curl_easy_setopt(e, CURLOPT_CAINFO, m.certs.ca_file.c_str());
        curl_easy_setopt(e, CURLOPT_USERNAME, "ann@example.test");
        curl_easy_setopt(e, CURLOPT_PASSWORD, "secret1");
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &discard);
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "UID SEARCH ALL");
        curl_easy_perform(e);
        std::string set;
        // Gives "40,39,...,21", the newest 20 of the 40 messages. The search answer is discarded,
        // so the UIDs are written out here.
        for (int uid = 40; uid > 20; --uid) set += fmt::format("{}{}", set.empty() ? "" : ",", uid);
        // PEEK reads the headers without setting the \Seen flag, so every iteration finds the
        // mailbox unchanged.
        const std::string fetch = "UID FETCH " + set + " (UID FLAGS BODY.PEEK[HEADER.FIELDS (FROM SUBJECT DATE)])";
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, fetch.c_str());
        curl_easy_perform(e);
        curl_easy_cleanup(e);
    }
}
BENCHMARK_CAPTURE(BM_ListHeaders, ours, true)->Unit(benchmark::kMillisecond)->Iterations(50);
BENCHMARK_CAPTURE(BM_ListHeaders, curl, false)->Unit(benchmark::kMillisecond)->Iterations(50);

// ---- a large CalDAV answer -------------------------------------------------------------------------

std::string caldav_answer(int events) {
    std::string out = "<?xml version=\"1.0\"?><multistatus xmlns=\"DAV:\">";
    // The bulk of the answer: 900 characters in each of 5,000 events make 4.5 MB.
    std::string description(900, 'd');
    for (int i = 0; i < events; ++i) {
        // Days stay within 1 to 28 and hours within 0 to 23, so each stamp is valid. Event 30 gets
        // day 3 and hour 6: "20261103T060000Z".
        const int day = 1 + i % 28;
        char stamp[32];
        std::snprintf(stamp, sizeof stamp, "202611%02dT%02d0000Z", day, i % 24);
        // The carriage return is written as a character reference because an XML parser turns a
        // raw CR LF into a lone LF, while iCalendar lines end in CR LF. The &amp; in the summary
        // makes the reader decode an entity too.
        out += "<response><href>/cal/e" + std::to_string(i) +
               ".ics</href><propstat><prop><C:calendar-data>BEGIN:VCALENDAR&#13;\nVERSION:2.0&#13;\nBEGIN:VEVENT&#13;\n"
               "UID:e" +
               std::to_string(i) + "&#13;\nDTSTART:" + stamp + "&#13;\nDTEND:" + stamp +
               "&#13;\nSUMMARY:Meeting &amp; notes " + std::to_string(i) + "&#13;\nLOCATION:Room " + std::to_string(i % 9) +
               "&#13;\nDESCRIPTION:" + description + "&#13;\nEND:VEVENT&#13;\nEND:VCALENDAR&#13;\n</C:calendar-data>"
               "</prop></propstat></response>";
    }
    return out + "</multistatus>";
}

void BM_CalDavAnswer(benchmark::State& state) {
    // The stamps are in UTC; a fixed zone keeps the result independent of the machine's own
    // setting.
    ScopedEnv zone("TZ", "Europe/Berlin");
    const std::string body = caldav_answer(5000);
    state.counters["answer_mb"] = static_cast<double>(body.size()) / 1e6;
    for (auto _ : state) {
        auto entries = caldav_answer_entries(body, "Work");
        // A reader that dropped events would look faster, so the count is checked in each
        // iteration.
        if (entries.size() != 5000) state.SkipWithError("not 5000 entries");
        benchmark::DoNotOptimize(entries);
    }
}
BENCHMARK(BM_CalDavAnswer)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane

BENCHMARK_MAIN();
