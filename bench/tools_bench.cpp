// The tools' hot paths: what routing adds to a cheap built-in call, the text of a 10 MB .docx, an
// edit of it, and a search over 10,000 files (100 MB). The files are made once per run in a temp
// folder. CORVANE_BENCH_FILES sets another file count for a quick run.
//
// The .docx is shaped like a real one of that size: about 8 MB of pictures (incompressible, stored
// as they came) and a main part of about 10 MB of prose, which packs to about 2 MB.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "bench_env.hpp"
#include "core/common/blocking.hpp"
#include "core/common/files.hpp"
#include "core/documents/documents.hpp"
#include "core/documents/zip_container.hpp"
#include "core/team/agents.hpp"
#include "core/tools/builtin_defs.hpp"
#include "core/tools/file_tools.hpp"
#include "core/tools/routing.hpp"
#include "core/tools/builtin_dispatch.hpp"
#include "core/tools/tool_state.hpp"

namespace corvane {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

using bench::env_size;

// Prose: words of one to four syllables from a vocabulary of 5,000, so that the main part packs
// like real text rather than like repeats.
std::string random_words(std::mt19937& rng, size_t bytes) {
    static const std::vector<std::string> vocabulary = [] {
        static const char* syllables[] = {"ka", "lo",  "mi", "ren", "tor", "vel", "sa", "qu",  "in",  "ex", "ber", "dan",
                                          "fo", "gli", "sh", "th",  "wa",  "ye",  "zo", "pre", "con", "ing", "ed", "ly"};
        std::mt19937 r(11);
        std::uniform_int_distribution<size_t> syllable(0, std::size(syllables) - 1), count(1, 4);
        std::vector<std::string> words(5000);
        for (auto& w : words)
            for (size_t n = count(r); n > 0; --n) w += syllables[syllable(r)];
        return words;
    }();
    std::uniform_int_distribution<size_t> pick(0, vocabulary.size() - 1);
    std::string out;
    out.reserve(bytes + 16);
    while (out.size() < bytes) {
        out += vocabulary[pick(rng)];
        out += ' ';
    }
    return out;
}

// A .docx of about 10 MB: a main part of `xml_mb` MB of paragraphs (two runs each) and pictures
// (incompressible, stored as they came) for the rest.
fs::path make_docx(const fs::path& path, size_t xml_mb, std::mt19937& rng) {
    std::string body;
    while (body.size() < xml_mb << 20) {
        body += "<w:p><w:pPr><w:pStyle w:val=\"Normal\"/></w:pPr><w:r><w:t xml:space=\"preserve\">";
        body += random_words(rng, 300);
        body += "</w:t></w:r><w:r><w:rPr><w:b/></w:rPr><w:t>";
        body += random_words(rng, 60);
        body += "</w:t></w:r></w:p>";
    }
    std::string xml = "<?xml version=\"1.0\"?><w:document><w:body>" + body +
                      "<w:p><w:r><w:t>needle here</w:t></w:r></w:p><w:sectPr/></w:body></w:document>";
    std::vector<NewZipEntry> entries = {{"[Content_Types].xml", "<Types/>"}, {"word/document.xml", xml}};
    write_new_zip(path, entries);
    uint64_t packed = fs::file_size(path);
    const uint64_t target = 10u << 20;
    for (int i = 0; packed < target; ++i) {
        size_t size = std::min<uint64_t>(1u << 20, target - packed);
        std::string picture(size, '\0');
        for (auto& c : picture) c = static_cast<char>(rng());
        entries.push_back({fmt::format("word/media/image{}.png", i), std::move(picture), true});
        packed += size;
    }
    write_new_zip(path, entries);
    return path;
}

struct Fixture {
    fs::path dir;
    fs::path docx[2];
    bool needle[2] = {true, true};
    fs::path tree;
    uint64_t tree_bytes = 0;
    std::shared_ptr<BuiltinContext> context = std::make_shared<BuiltinContext>();
    std::shared_ptr<McpHub> hub = std::make_shared<McpHub>();
    AgentEntry agent;
    std::vector<ToolDef> offered;
    BlockingPool pool{4};

    Fixture() {
        dir = bench::scratch_folder("corvane-bench");
        std::mt19937 rng(7);

        // Main parts of 3 MB (a long report) and 10 MB (a book of plain text).
        docx[0] = make_docx(dir / "report.docx", 3, rng);
        docx[1] = make_docx(dir / "book.docx", 10, rng);

        // 10,000 files of 10 KB in 100 folders.
        tree = dir / "tree";
        const int64_t files = env_size("CORVANE_BENCH_FILES", 10'000);
        for (int64_t i = 0; i < files; ++i) {
            fs::path folder = tree / fmt::format("f{}", i % 100);
            if (i < 100) create_dirs(folder);
            std::string text;
            while (text.size() < 10'000) text += random_words(rng, 70) + "\n";
            write_file(folder / fmt::format("n{}.txt", i), text);
            tree_bytes += text.size();
        }

        create_dirs(dir / "small");
        write_file(dir / "small" / "a.txt", "a");
        context->roots = {dir.string()};
        for (const char* group : {"files", "shell", "ssh", "browser", "memory", "time", "desktop"})
            for (auto& def : builtin_tool_group(*context, group)) offered.push_back(std::move(def));
        // Routing looks the name up among the offered tools: this one stands last.
        offered.push_back(ToolDef{"builtin__files__nosuch", "", json::object()});
    }
    ~Fixture() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// One cheap built-in call (listing a one-file folder), run on an io_context per iteration.
template <class MakeCall>
void run_calls(benchmark::State& state, MakeCall make) {
    asio::io_context io;
    for (auto _ : state) {
        io.restart();
        asio::co_spawn(io, make(), asio::detached);
        io.run();
    }
}

void BM_ListDirDirect(benchmark::State& state) {
    Fixture& f = fixture();
    run_calls(state, [&]() -> asio::awaitable<void> {
        json args = {{"path", "small"}};
        benchmark::DoNotOptimize(co_await run_builtin_tool("files", "list_dir", std::move(args), *f.context, f.agent, f.pool));
    });
}
BENCHMARK(BM_ListDirDirect);

void BM_ListDirRouted(benchmark::State& state) {
    Fixture& f = fixture();
    run_calls(state, [&]() -> asio::awaitable<void> {
        json args = {{"path", "small"}};
        benchmark::DoNotOptimize(
            co_await route_tool_call("builtin__files__list_dir", std::move(args), f.offered, f.hub, f.context, f.agent, f.pool));
    });
}
BENCHMARK(BM_ListDirRouted);

// Argument 0: the .docx with a 3 MB main part; 1: the one with 10 MB.
// The same comparison without the blocking pool's hop: a built-in pair run_builtin_tool answers at once
// (with its "unknown built-in tool" error), called directly and through routing.
void BM_AnswerAtOnceDirect(benchmark::State& state) {
    Fixture& f = fixture();
    run_calls(state, [&]() -> asio::awaitable<void> {
        json args = {{"path", "small"}};
        try {
            co_await run_builtin_tool("files", "nosuch", std::move(args), *f.context, f.agent, f.pool);
        } catch (const std::exception&) {
        }
    });
}
BENCHMARK(BM_AnswerAtOnceDirect);

void BM_AnswerAtOnceRouted(benchmark::State& state) {
    Fixture& f = fixture();
    run_calls(state, [&]() -> asio::awaitable<void> {
        json args = {{"path", "small"}};
        benchmark::DoNotOptimize(
            co_await route_tool_call("builtin__files__nosuch", std::move(args), f.offered, f.hub, f.context, f.agent, f.pool));
    });
}
BENCHMARK(BM_AnswerAtOnceRouted);

// run_tool_command of the program true: start, wait, reap, text.
void BM_RunToolCommandTrue(benchmark::State& state) {
    Fixture& f = fixture();
    run_calls(state, [&]() -> asio::awaitable<void> {
        benchmark::DoNotOptimize(co_await run_tool_command("true", {}, std::nullopt, *f.context, f.pool));
    });
}
BENCHMARK(BM_RunToolCommandTrue)->UseRealTime();

void BM_DocxText(benchmark::State& state) {
    const fs::path& docx = fixture().docx[state.range(0)];
    for (auto _ : state) benchmark::DoNotOptimize(read_document_text(docx));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fs::file_size(docx)));
}
BENCHMARK(BM_DocxText)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_DocxEdit(benchmark::State& state) {
    Fixture& f = fixture();
    const fs::path& docx = f.docx[state.range(0)];
    bool& needle = f.needle[state.range(0)];  // the word the document holds now
    for (auto _ : state) {
        json args = {{"path", docx.string()}, {"find", needle ? "needle" : "pin"},
                     {"replace", needle ? "pin" : "needle"}};
        benchmark::DoNotOptimize(run_file_tool("edit_document", args, *f.context, f.agent.spec));
        needle = !needle;
    }
}
BENCHMARK(BM_DocxEdit)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_Search(benchmark::State& state) {
    Fixture& f = fixture();
    json args = {{"path", "tree"}, {"pattern", "no such words anywhere"}};
    for (auto _ : state) benchmark::DoNotOptimize(run_file_tool("search", args, *f.context, f.agent.spec));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.tree_bytes));
}
BENCHMARK(BM_Search)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane

BENCHMARK_MAIN();
