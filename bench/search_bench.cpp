// The chat tools, page text, a picture prepared for a model and the desktop screenshot on their hot
// paths.
//
// Chat search runs over a large store: by default 10,000 chats and 1,000,000 messages, of which one
// agent has 100,000 in its chats of the last 30 days, each message a dozen words of a synthetic
// vocabulary; built on the first run and kept beside the benchmark for the next ones (delete the
// folder "search-bench-store-*" to build it again). Figures: a two-word query without a hit, one with
// a few hits, one of two common words, and the plain scan (a word under three characters keeps the
// index out), and reading a chat of 500 messages. CORVANE_BENCH_CHATS and CORVANE_BENCH_MESSAGES set
// other sizes for a quick run.
//
// The screenshot needs an X display (DISPLAY); run it under Xvfb with a 1920x1080x24 screen and
// -noreset (Xvfb :99 -noreset -screen 0 1920x1080x24). Without -noreset and with no other client, the
// server starts afresh each time a screenshot's connection closes, and the next connection waits for
// that: 100-250 ms a screenshot that a desktop, where other clients stay connected, never pays.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>

#include "bench_env.hpp"
#include "core/chat_search/chat_search.hpp"
#include "core/common/files.hpp"
#include "core/common/uuid.hpp"
#include "core/desktop/desktop.hpp"
#include "core/store/sqlite.hpp"
#include "core/store/store.hpp"
#include "core/team/agents.hpp"
#include "core/pictures/pictures.hpp"
#include "core/tools/html_text.hpp"
#include "support/test_pictures.hpp"

namespace corvane {
namespace {

using bench::env_size;

// Words made of syllables: none of them is "zebra" or "quokka", the query that finds nothing.
std::vector<std::string> vocabulary(size_t count) {
    static const char* syllables[] = {"ka", "lo", "mi", "ne", "ru", "ta", "vo", "si", "de", "pa", "fu", "gi", "ho", "je"};
    std::mt19937 rng(7);
    std::vector<std::string> words;
    for (size_t i = 0; i < count; ++i) {
        std::string w;
        const int n = 2 + static_cast<int>(rng() % 3);
        for (int k = 0; k < n; ++k) w += syllables[rng() % std::size(syllables)];
        words.push_back(std::move(w));
    }
    return words;
}

// The words of the common-word query: "garden" in every third message, "plan" in every fourth, both
// in one of twelve, in every agent's chats alike.
constexpr const char* kCommonQuery = "garden plan";

// The store is built once and kept beside the benchmark (one folder per size), for the next runs:
// the folder holds the account (its agent and chat database) and the facts the figures need. A
// search is asked at the time the store was built, so the chats of its window stay the same.
struct SearchStore {
    std::filesystem::path dir;
    std::unique_ptr<AppPaths> paths;
    AgentSpec ada;
    std::string long_chat;  // ada's chat of 500 messages
    std::string hit_query;
    SysTime at;  // when the store was built: every search asks at this time

    SearchStore() {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        const int64_t chats = std::max<int64_t>(env_size("CORVANE_BENCH_CHATS", 10'000), 20);
        const int64_t messages = std::max<int64_t>(env_size("CORVANE_BENCH_MESSAGES", 1'000'000), 1000);
        ada.name = "Ada";
        const std::vector<std::string> words = vocabulary(3000);
        hit_query = words[1] + " " + words[2];
        const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe");
        dir = exe.parent_path() /
              ("search-bench-store-" + std::to_string(chats) + "-" + std::to_string(messages));
        const std::filesystem::path facts = dir / "facts";
        if (!std::filesystem::exists(facts)) build(chats, messages, hit_query, words);
        paths = std::make_unique<AppPaths>(AppPaths{dir, dir});
        const std::string text = read_file(facts);
        const size_t nl = text.find('\n');
        at = read_stored_time(text.substr(0, nl));
        long_chat = text.substr(nl + 1);
        { ChatStore opened = open_chat_store(chat_db_path(dir), "bench"); }  // the index filled
    }

    // Writes the store in a scratch folder beside the kept one and puts it in place when whole.
    void build(int64_t chats, int64_t messages, const std::string& query, const std::vector<std::string>& words) const {
        const int64_t recent = messages / 10;  // ada's messages of the last 30 days
        const std::filesystem::path scratch = bench::scratch_folder(dir.filename().string(), dir.parent_path().string());
        const AppPaths scratch_paths{scratch, scratch};
        create_agent(scratch_paths, "ada", ada);
        const auto path = chat_db_path(scratch);
        { ChatStore opened = open_chat_store(path, "bench"); }

        const auto started = std::chrono::steady_clock::now();
        const SysTime now_time = now();
        std::string first_chat;
        {
            auto db = sql::Database::open(path);
            // Written without the index, which the next open fills in one go.
            db.exec("DROP TRIGGER message_search_forget; DROP TABLE message_search; DROP TABLE message_search_rows;");
            sql::Transaction tx(db);
            auto add_chat = db.prepare(
                "INSERT INTO sessions(id, agent, project, title, provider, model, created_at, updated_at, origin_node) "
                "VALUES (?1,?2,NULL,?3,'openai','m',?4,?4,'bench')");
            auto add_message = db.prepare(
                "INSERT INTO messages(id, session_id, role, content, model, kind, data, created_at, origin_node) "
                "VALUES (?1,?2,?3,?4,NULL,'text',NULL,?5,'bench')");
            const int64_t ada_chats = chats / 10;  // ada's recent chats are the first tenth
            std::vector<std::string> ids;
            for (int64_t c = 0; c < chats; ++c) {
                const bool mine = c < ada_chats;
                const SysTime at_time = mine ? now_time - std::chrono::minutes(c) : now_time - std::chrono::hours(24 * 60 + c);
                ids.push_back(new_uuid_v4());
                add_chat.reset();
                add_chat.bind_all(ids.back(), mine ? std::string("ada") : "agent-" + std::to_string(c % 20),
                                  "Chat " + std::to_string(c), stored_time(at_time));
                add_chat.run();
            }
            first_chat = ids[0];
            std::mt19937 rng(11);
            for (int64_t m = 0; m < messages; ++m) {
                // The first 500 go to ada's first chat, the rest of ada's share over her other chats,
                // everything else over the other agents' chats.
                const int64_t c = m < 500 ? 0 : m < recent ? 1 + m % (ada_chats - 1) : ada_chats + m % (chats - ada_chats);
                std::string text;
                for (int k = 0; k < 12; ++k) {
                    if (k) text += ' ';
                    text += words[rng() % words.size()];
                }
                if (m % 997 == 0) text += "\n" + query;
                if (m % 3 == 0) text += " garden";
                if (m % 4 == 0) text += " plan";
                add_message.reset();
                add_message.bind_all(new_uuid_v4(), ids[static_cast<size_t>(c)], m % 2 ? "assistant" : "user", text,
                                     stored_time(now_time - std::chrono::seconds(messages - m)));
                add_message.run();
            }
            tx.commit();
        }
        const auto written = std::chrono::steady_clock::now();
        { ChatStore opened = open_chat_store(path, "bench"); }
        const auto indexed = std::chrono::steady_clock::now();
        write_file_atomic(scratch / "facts", stored_time(now_time) + "\n" + first_chat);
        std::filesystem::rename(scratch, dir);
        using ms = std::chrono::milliseconds;
        std::fprintf(stderr, "store: %lld chats, %lld messages written in %lld ms, indexed at open in %lld ms, kept in %s\n",
                     static_cast<long long>(chats), static_cast<long long>(messages),
                     static_cast<long long>(std::chrono::duration_cast<ms>(written - started).count()),
                     static_cast<long long>(std::chrono::duration_cast<ms>(indexed - written).count()), dir.c_str());
    }
};

SearchStore& search_store() {
    static SearchStore store;
    return store;
}

void BM_SearchChatsNoHit(benchmark::State& state) {
    SearchStore& s = search_store();
    for (auto _ : state) benchmark::DoNotOptimize(search_chats_tool(*s.paths, "ada", s.ada, "zebra quokka", 30, "", s.at));
}
BENCHMARK(BM_SearchChatsNoHit)->Unit(benchmark::kMillisecond);

void BM_SearchChatsHits(benchmark::State& state) {
    SearchStore& s = search_store();
    for (auto _ : state) benchmark::DoNotOptimize(search_chats_tool(*s.paths, "ada", s.ada, s.hit_query, 30, "", s.at));
}
BENCHMARK(BM_SearchChatsHits)->Unit(benchmark::kMillisecond);

void BM_SearchChatsCommonWords(benchmark::State& state) {
    SearchStore& s = search_store();
    for (auto _ : state) benchmark::DoNotOptimize(search_chats_tool(*s.paths, "ada", s.ada, kCommonQuery, 30, "", s.at));
}
BENCHMARK(BM_SearchChatsCommonWords)->Unit(benchmark::kMillisecond);

void BM_SearchChatsPlainScan(benchmark::State& state) {
    SearchStore& s = search_store();
    for (auto _ : state) benchmark::DoNotOptimize(search_chats_tool(*s.paths, "ada", s.ada, "zebra q", 30, "", s.at));
}
BENCHMARK(BM_SearchChatsPlainScan)->Unit(benchmark::kMillisecond);

void BM_ReadChat500(benchmark::State& state) {
    SearchStore& s = search_store();
    for (auto _ : state) benchmark::DoNotOptimize(read_chat_tool(*s.paths, "ada", s.ada, s.long_chat, 200000));
}
BENCHMARK(BM_ReadChat500)->Unit(benchmark::kMillisecond);

void BM_HtmlToText1MB(benchmark::State& state) {
    std::string html = "<html><head><style>p{color:red}</style><script>var x = 1;</script></head><body>";
    while (html.size() < (1 << 20))
        html += "<div class=\"row\"><p>Some text &amp; more <b>bold</b> words</p><table><tr><td>a</td><td>b</td></tr>"
                "</table></div>\n";
    html += "</body></html>";
    for (auto _ : state) benchmark::DoNotOptimize(html_to_text(html));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(html.size()));
}
BENCHMARK(BM_HtmlToText1MB)->Unit(benchmark::kMillisecond);

void BM_PreparePicture3000x2000(benchmark::State& state) {
    const std::string png = test::png_bytes(3000, 2000);
    for (auto _ : state) benchmark::DoNotOptimize(prepare_picture(png));
}
BENCHMARK(BM_PreparePicture3000x2000)->Unit(benchmark::kMillisecond);

void BM_DesktopScreenshot(benchmark::State& state) {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) {
        state.SkipWithError("no DISPLAY: run under Xvfb -noreset (1920x1080x24)");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(desktop_screenshot());
}
BENCHMARK(BM_DesktopScreenshot)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane

BENCHMARK_MAIN();
