#include <gtest/gtest.h>

#include <sanitizer/allocator_interface.h>

#include <atomic>

#include "core/common/files.hpp"
#include "core/local/gguf.hpp"
#include "support/error_of.hpp"
#include "support/gguf_builder.hpp"
#include "support/temp_dir.hpp"

namespace corvane {
namespace {

using test::error_of;
using test::GgufBuilder;

GgufMeta read_bytes(const TempDir& dir, const std::string& bytes) {
    const fs::path path = dir / "m.gguf";
    write_file(path, bytes);
    return read_gguf_header(path);
}

std::string read_error(const TempDir& dir, const std::string& bytes) {
    return error_of([&] { read_bytes(dir, bytes); });
}

// The most heap memory held at once while `step` runs, counted by the sanitizer's allocation hooks
// (the suite is built with the address sanitizer, whose freed memory stays resident for a while).
struct HeapPeak {
    static inline std::atomic<bool> counting{false};
    static inline std::atomic<int64_t> live{0};
    static inline std::atomic<int64_t> peak{0};

    static void on_malloc(const volatile void*, size_t size) {
        if (!counting) return;
        const int64_t now = live += static_cast<int64_t>(size);
        int64_t seen = peak;
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
    }
    static void on_free(const volatile void* ptr) {
        if (counting) live -= static_cast<int64_t>(__sanitizer_get_allocated_size(const_cast<const void*>(ptr)));
    }

    template <class Step>
    static int64_t of(Step step) {
        static const bool installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;
        EXPECT_TRUE(installed);
        live = 0;
        peak = 0;
        counting = true;
        step();
        counting = false;
        return peak;
    }
};

TEST(Gguf, RefusesWhatIsNoReadableHeader) {
    TempDir dir;
    const std::string whole = GgufBuilder().text("general.name", "x").u32("llama.block_count", 3).bytes();
    struct Case {
        std::string bytes;
        std::string error;
    };
    const Case cases[] = {
        {"<html>not a model</html>", "not a GGUF model file"},
        {"GGU", "unexpected end of file"},
        {GgufBuilder().version(1).bytes(), "GGUF version 1 is not supported"},
        {GgufBuilder().version(4).bytes(), "GGUF version 4 is not supported"},
        // Cut inside the metadata, even after the keys that matter.
        {whole.substr(0, whole.size() - 2), "unexpected end of file"},
        {GgufBuilder().raw("k", 13, "").bytes(), "unknown value type 13 in header"},
        {GgufBuilder().raw("k", 9, GgufBuilder::num(uint32_t{14}) + GgufBuilder::num(uint64_t{1})).bytes(),
         "unknown value type 14 in header"},
        // A string of 64 MiB + 1 is refused before its bytes are read; 64 MiB itself is read (here it
        // runs into the end of the file).
        {GgufBuilder().raw("k", 8, GgufBuilder::num(uint64_t{67'108'865})).bytes(), "string too long in header"},
        {GgufBuilder().raw("k", 8, GgufBuilder::num(uint64_t{67'108'864})).bytes(), "unexpected end of file"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_error(dir, c.bytes), c.error) << c.bytes.substr(0, 8);
    EXPECT_EQ(error_of([&] { read_gguf_header(dir / "missing.gguf"); }), "No such file or directory");
}

TEST(Gguf, ArraysNestedBeyondEightLevelsAreRefused) {
    TempDir dir;
    auto nested = [](int depth) {
        // depth arrays of arrays, the innermost holding one u8.
        std::string value = GgufBuilder::num(uint32_t{0}) + GgufBuilder::num(uint64_t{1}) + std::string(1, '\x07');
        for (int i = 1; i < depth; ++i) value = GgufBuilder::num(uint32_t{9}) + GgufBuilder::num(uint64_t{1}) + value;
        return GgufBuilder().raw("deep", 9, value).bytes();
    };
    EXPECT_EQ(read_error(dir, nested(8)), "(no error)");
    EXPECT_EQ(read_error(dir, nested(9)), "arrays nested too deeply in header");
    // An unknown element type in an empty array is never seen.
    EXPECT_EQ(read_error(dir, GgufBuilder().raw("k", 9, GgufBuilder::num(uint32_t{99}) + GgufBuilder::num(uint64_t{0})).bytes()),
              "(no error)");
}

TEST(Gguf, BuildsTheRecordFromTheArchitecturesKeys) {
    TempDir dir;
    GgufMeta meta = read_bytes(dir, GgufBuilder()
                                        .version(2)
                                        .text("general.name", "Tiny")
                                        .u32("llama.block_count", 32)  // before the architecture is known
                                        .text("general.architecture", "llama")
                                        .text("general.license", "mit")
                                        .text("general.size_label", "7B")
                                        .u64("llama.context_length", (uint64_t{1} << 32) + 4096)  // low 32 bits
                                        .u32("llama.attention.head_count", 32)
                                        .u32("llama.embedding_length", 4096)
                                        .i32("llama.expert_count", 8)
                                        .u32("general.file_type", 15)
                                        .texts("tokenizer.ggml.tokens", std::vector<std::string>(1000, "tok"))
                                        .texts("general.tags", {"a", "b"})
                                        .bytes());
    EXPECT_EQ(meta.architecture, "llama");
    EXPECT_EQ(meta.name, "Tiny");
    EXPECT_EQ(meta.license, "mit");
    EXPECT_EQ(meta.size_label, "7B");
    EXPECT_EQ(meta.block_count, 32u);
    EXPECT_EQ(meta.context_length, 4096u);
    EXPECT_EQ(meta.head_count_kv, 32u);  // the head count, without a kv count
    EXPECT_EQ(meta.head_dim, 128u);      // 4096 / 32, without a key length
    EXPECT_EQ(meta.expert_count, 8u);
    EXPECT_EQ(meta.file_type, "Q4_K_M");
    EXPECT_EQ(meta.v, 3u);
    EXPECT_TRUE(meta.chat_template.empty());

    // Other kinds of value give 0 or "": a float or an array as block count, a signed file type.
    meta = read_bytes(dir, GgufBuilder()
                               .text("general.architecture", "q")
                               .f32("q.block_count", 3.0f)
                               .u32s("q.context_length", {1, 2})
                               .i32("general.file_type", 15)
                               .u32("q.attention.head_count_kv", 4)
                               .u32("q.attention.key_length", 64)
                               .text("tokenizer.chat_template", std::string("a\xff") + "b")
                               .bytes());
    EXPECT_EQ(meta.block_count, 0u);
    EXPECT_EQ(meta.context_length, 0u);
    EXPECT_EQ(meta.file_type, "");
    EXPECT_EQ(meta.head_count_kv, 4u);
    EXPECT_EQ(meta.head_dim, 64u);
    EXPECT_EQ(meta.chat_template, "a\xEF\xBF\xBD" "b");

    // Without an architecture every derived number is 0.
    meta = read_bytes(dir, GgufBuilder().u32("x.block_count", 5).u32("general.file_type", 4).bytes());
    EXPECT_EQ(meta.architecture, "");
    EXPECT_EQ(meta.block_count, 0u);
    EXPECT_EQ(meta.head_dim, 0u);
    EXPECT_EQ(meta.file_type, "");
}

// A header may carry any number of keys with the endings of the shape keys, each up to 64 MiB: the
// reader holds a bounded amount of them whichever way they come, and still reads the real ones.
TEST(Gguf, ManyKeysWithShapeEndingsAreNotHeld) {
    TempDir dir;
    const fs::path path = dir / "m.gguf";
    struct Case {
        const char* what;
        size_t key_length;
        size_t keys;
        bool architecture_first;
    };
    const Case cases[] = {
        {"long keys after the architecture", 1 << 20, 24, true},
        {"long keys before it", 1 << 20, 24, false},
        {"short keys after it", 200, 60'000, true},
        {"short keys before it", 200, 60'000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        GgufBuilder header;
        if (c.architecture_first) header.text("general.architecture", "llama");
        for (size_t i = 0; i < c.keys; ++i) {
            std::string key = std::to_string(i) + ".block_count";
            key.insert(0, c.key_length - key.size(), 'k');
            header.u32(key, 1);
        }
        if (!c.architecture_first) header.text("general.architecture", "llama");
        header.u32("llama.block_count", 32).u32("llama.context_length", 4096);
        header.write(path);
        ASSERT_GT(fs::file_size(path), size_t{10} << 20);

        GgufMeta meta;
        const int64_t peak = HeapPeak::of([&] { meta = read_gguf_header(path); });
        EXPECT_EQ(meta.block_count, 32u);
        EXPECT_EQ(meta.context_length, 4096u);
        // The read buffer and a key or two of the largest kind at once.
        EXPECT_LT(peak, int64_t{6} << 20) << "peak " << (peak >> 10) << " KiB";
    }
}

TEST(Gguf, FileTypeLabels) {
    EXPECT_EQ(file_type_label(0), "F32");
    EXPECT_EQ(file_type_label(7), "Q8_0");
    EXPECT_EQ(file_type_label(18), "Q6_K");
    EXPECT_EQ(file_type_label(30), "BF16");
    for (uint32_t n : {4u, 5u, 6u, 19u, 29u, 31u}) EXPECT_EQ(file_type_label(n), "") << n;
}

TEST(Gguf, WithoutATemplateTheModelHasASystemRole) {
    TempDir dir;
    write_file(dir / "m.gguf", GgufBuilder().text("general.architecture", "llama").bytes());
    GgufMeta meta = read_gguf_meta(dir / "m.gguf");
    EXPECT_EQ(meta.builtin_prompt, "");
    EXPECT_TRUE(meta.has_system_role);
}

}  // namespace
}  // namespace corvane
