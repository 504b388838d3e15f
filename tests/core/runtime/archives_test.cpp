/*
 * Exercises how downloaded runtimes are recognised, unpacked, checked and tracked while they
 * install. Archives are built in a temporary folder, some of them deliberately false or hostile,
 * and the tests look at both the error text and what is left on disk. Later tests cover file
 * digests, wheel names, the download progress estimate, and the release addresses and signed
 * manifests that supply a checksum. Addresses and pinned checksums are steered through environment
 * variables, so the order in which a test sets them matters.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <sodium.h>

#include "core/documents/zip_container.hpp"
#include "core/runtime/archives.hpp"
#include "core/runtime/release_sources.hpp"
#include "core/runtime/runtime_test_util.hpp"
#include "support/temp_dir.hpp"

namespace corvane {
namespace {

using test::ZipMember;

// The kind is read from the content, since the files written here have no extension.
TEST(ArchiveKind, ToldByTheFirstBytes) {
    TempDir dir;
    // The tar mark "ustar" takes bytes 257 to 261, so 262 bytes is the shortest file that can show
    // it; the same data cut to 261 bytes is Unknown.
    std::string tar(262, '\0');
    tar.replace(257, 5, "ustar");
    // Signatures that contain a zero byte need the explicit length, as a plain literal would end
    // at that byte.
    const std::vector<std::pair<std::string, ArchiveKind>> cases{
        {std::string("PK\x03\x04rest", 8), ArchiveKind::Zip},
        {std::string("PK\x05\x06", 4), ArchiveKind::Zip},
        {std::string("PK\x05", 3), ArchiveKind::Unknown},
        {"\x1f\x8b\x08", ArchiveKind::Gzip},
        {std::string("\xfd\x37\x7a\x58\x5a\x00", 6), ArchiveKind::Xz},
        {std::string("\xfd\x37\x7a\x58\x5a", 5), ArchiveKind::Unknown},  // needs six bytes
        {"BZh9", ArchiveKind::Bzip2},
        {std::string("\x28\xb5\x2f\xfd", 4), ArchiveKind::Zstd},
        {tar, ArchiveKind::Tar},
        {tar.substr(0, 261), ArchiveKind::Unknown},
        {"", ArchiveKind::Unknown},
        {"<html>error</html>", ArchiveKind::Unknown},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        fs::path p = dir / ("f" + std::to_string(i));
        write_file(p, cases[i].first);
        EXPECT_EQ(archive_kind(p), cases[i].second) << i;
    }
    // A file that cannot be found gives Unknown and does not throw.
    EXPECT_EQ(archive_kind(dir / "missing"), ArchiveKind::Unknown);
}

// The message carries the file's name and its size in bytes, which helps to tell a short error
// page from a large broken download.
TEST(UnpackArchive, AnErrorPageIsNotAnArchive) {
    TempDir dir;
    write_file(dir / "llama.tar.gz", std::string(300, 'x'));
    EXPECT_EQ(test::error_of([&] { test::run_async(unpack_archive(dir / "llama.tar.gz", dir / "out", test::pool())); }),
              "llama.tar.gz is not an archive (300 bytes). The download may have been replaced by an error page or cut "
              "short; try again.");
    write_file(dir / "empty.zip", "");
    // The first 37 characters end just after "(0 bytes)"; the advice that follows is compared in
    // full above.
    EXPECT_EQ(test::error_of([&] { test::run_async(unpack_archive(dir / "empty.zip", dir / "out", test::pool())); }).substr(0, 37),
              "empty.zip is not an archive (0 bytes)");
}

// A link may climb with ".." as long as it ends inside the destination: "top/up" points to
// "../top/lib/data.txt", which leaves top and comes straight back.
TEST(UnpackArchive, ZipKeepsModesAndLinksInsideTheFolder) {
    TempDir dir;
    test::make_zip(dir / "a.zip", {ZipMember::dir("top/"), ZipMember::file("top/bin/tool", "#!/bin/sh\n", 0755),
                                      ZipMember::file("top/lib/data.txt", "data", 0600),
                                      ZipMember::symlink("top/bin/alias", "tool"),
                                      ZipMember::symlink("top/up", "../top/lib/data.txt"),
                                      ZipMember::symlink("top/bin/again", "./alias")});
    // Neither "out" nor "deeper" exists yet, so unpacking has to create the whole path.
    test::run_async(unpack_archive(dir / "a.zip", dir / "out/deeper", test::pool()));
    EXPECT_EQ(read_file(dir / "out/deeper/top/bin/tool"), "#!/bin/sh\n");
    EXPECT_EQ(test::mode_of(dir / "out/deeper/top/bin/tool"), 0755u);
    EXPECT_EQ(test::mode_of(dir / "out/deeper/top/lib/data.txt"), 0600u);
    EXPECT_EQ(fs::read_symlink(dir / "out/deeper/top/bin/alias"), "tool");
    EXPECT_EQ(read_file(dir / "out/deeper/top/up"), "data");
    EXPECT_EQ(read_file(dir / "out/deeper/top/bin/again"), "#!/bin/sh\n");  // a link to a link, as libraries have

    // Only the end record: an empty destination.
    write_file(dir / "none.zip", std::string("PK\x05\x06", 4) + std::string(18, '\0'));
    // The end record is 22 bytes, 4 of signature and 18 of zeros, and so states no entries. That
    // is a valid archive, not an error.
    test::run_async(unpack_archive(dir / "none.zip", dir / "empty", test::pool()));
    EXPECT_TRUE(fs::is_empty(dir / "empty"));
}

// Needs tar and the matching compressors on the machine, both to build the archives and to unpack
// them.
TEST(UnpackArchive, TarKindsGoThroughTheSystemsTar) {
    TempDir dir;
    fs::create_directories(dir / "src/top");
    write_file(dir / "src/top/tool", "#!/bin/sh\n", 0755);
    const std::vector<std::pair<std::string, std::string>> kinds{
        {"a.tar.gz", "-czf"}, {"a.tar.xz", "-cJf"}, {"a.tar.bz2", "-cjf"}, {"a.tar.zst", "--zstd -cf"}, {"a.tar", "-cf"}};
    for (const auto& [name, flag] : kinds) {
        SCOPED_TRACE(name);
        test::sh("tar " + flag + " " + (dir / name).string() + " -C " + (dir / "src").string() + " top");
        // Every kind gets its own folder, so a file left by an earlier kind cannot make a later
        // one pass.
        fs::create_directories(dir / ("out-" + name));
        test::run_async(unpack_archive(dir / name, dir / ("out-" + name), test::pool()));
        EXPECT_EQ(read_file(dir / ("out-" + name) / "top/tool"), "#!/bin/sh\n");
        EXPECT_EQ(test::mode_of(dir / ("out-" + name) / "top/tool"), 0755u);
    }
    // A gzip archive cut short: tar's own last complaint.
    std::string whole = read_file(dir / "a.tar.gz");
    // The first half still begins with the gzip signature, so the file is recognised and the
    // failure comes from tar itself. It reuses the a.tar.gz made in the loop above.
    write_file(dir / "cut.tar.gz", whole.substr(0, whole.size() / 2));
    std::string error = test::error_of([&] { test::run_async(unpack_archive(dir / "cut.tar.gz", dir / "out-cut", test::pool())); });
    EXPECT_EQ(error.rfind("could not unpack cut.tar.gz (Gzip archive): ", 0), 0u) << error;
    // However much tar prints, the message has to stay on one line.
    EXPECT_EQ(error.find('\n'), std::string::npos);
}

TEST(UnpackArchive, ZipEntriesLeadingOutsideAreRefused) {
    TempDir dir;
    // Two rows need links to be followed, not just read. With "q" pointing to ".", the target
    // "q/.." looks like the folder itself, but following q first leads to the folder's parent. In
    // the same way "d/up" goes from here, which is d, up to the folder and then out of it.
    const std::vector<std::vector<ZipMember>> hostile{
        {ZipMember::file("../escape.txt", "x")},
        {ZipMember::file("/tmp/abs.txt", "x")},
        {ZipMember::file("ok/../../escape.txt", "x")},
        {ZipMember::symlink("link", "/etc")},
        {ZipMember::symlink("a/link", "../../outside")},
        {ZipMember::dir("sub/"), ZipMember::symlink("inside", "sub/.."), ZipMember::symlink("up", "..")},
        // Each link stays inside read as text, but the second goes through the first as a folder.
        {ZipMember::symlink("q", "."), ZipMember::symlink("p", "q/.."), ZipMember::symlink("key", "p/etc/passwd")},
        {ZipMember::dir("d/"), ZipMember::symlink("d/here", "."), ZipMember::symlink("d/up", "here/../..")},
    };
    for (size_t i = 0; i < hostile.size(); ++i) {
        fs::path zip = dir / ("h" + std::to_string(i) + ".zip");
        test::make_zip(zip, hostile[i]);
        // The destination lies two levels down, so an entry such as "../escape.txt" would land in
        // "out", within the temporary folder, where the checks after the loop can find it.
        EXPECT_EQ(test::error_of([&] { test::run_async(unpack_archive(zip, dir / "out" / "inner", test::pool())); }),
                  "could not unpack " + zip.filename().string() + ": an entry points outside the folder")
            << i;
    }
    EXPECT_FALSE(fs::exists(dir / "escape.txt"));
    EXPECT_FALSE(fs::exists(dir / "out" / "escape.txt"));
    EXPECT_FALSE(fs::exists(dir / "outside"));
}

// A zip archive of our own making with every member's unpacked size changed to `stated`, in its local
// header and in the directory alike.
std::string zip_stating(const std::vector<NewZipEntry>& entries, uint32_t stated, const fs::path& where) {
    // The entries are packed honestly first and their sizes overwritten afterwards, so the packed
    // data and the other header fields stay as they were.
    write_new_zip(where, entries);
    std::string zip = read_file(where);
    auto put = [&zip](size_t at, uint32_t value, int bytes) {
        // ZIP numbers are stored lowest byte first: 10 becomes 0A 00 00 00.
        for (int i = 0; i < bytes; ++i) zip[at + i] = static_cast<char>(value >> (8 * i));
    };
    // The unpacked size sits 22 bytes into a local header and 24 bytes into a directory header.
    // The search runs over the raw bytes, so the entries must not contain either signature
    // themselves.
    for (const auto& [signature, at] : {std::pair(std::string("PK\x03\x04", 4), 22), std::pair(std::string("PK\x01\x02", 4), 24)})
        for (size_t header = zip.find(signature); header != std::string::npos; header = zip.find(signature, header + 4))
            put(header + at, stated, 4);
    write_file(where, zip);
    return zip;
}

TEST(UnpackArchive, ZipMembersNeverGrowPastTheSizeTheyState) {
    TempDir dir;
    // 200 kB of one letter packs into a few hundred bytes; the archive says it unpacks to 10.
    zip_stating({{"first.txt", "0123456789", true}, {"big.txt", std::string(200'000, 'a'), false}}, 10, dir / "lie.zip");
    // The stated 10 bytes are true for first.txt, so the refusal has to name big.txt, the member
    // that outgrows its size.
    const std::string refusal = "could not unpack lie.zip: big.txt holds more than the archive states for it; the archive is damaged";
    EXPECT_EQ(test::error_of([&] { test::run_async(unpack_archive(dir / "lie.zip", dir / "out", test::pool())); }), refusal);
    EXPECT_FALSE(fs::exists(dir / "out/big.txt"));  // not left half-written
    // Here the whole work folder must be gone after the failure, not just the member that was
    // being written.
    EXPECT_EQ(test::error_of([&] { test::run_async(unpack_into_empty_folder(dir / "lie.zip", dir / "work", test::pool())); }), refusal);
    EXPECT_FALSE(fs::exists(dir / "work"));
    // Read into memory, the reader itself checks the size.
    EXPECT_EQ(test::error_of([&] { read_zip_members(dir / "lie.zip", [](std::string_view) { return true; }); }).substr(0, 36),
              "ZIP uncompressed data is wrong size ");
}

// These refusals rest on the sizes the archive states, which can be added up before a single
// member is unpacked.
TEST(UnpackArchive, ZipBombsAreRefusedBeforeAnythingIsWritten) {
    TempDir dir;
    // Five members of 4,000,000,000 bytes make 20 GB, over the 16 GB bound, while each size still
    // fits the 32-bit field.
    const std::vector<NewZipEntry> five{{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}, {"e", "5"}};
    const std::vector<std::tuple<std::string, std::vector<NewZipEntry>, uint32_t, std::string>> cases{
        {"huge.zip", five, 4'000'000'000u, "its files would take more than 16.0 GB, more than an archive may hold here"},
        {"dense.zip", {{"a", "1"}}, 2'000'000u, "it would grow "},
    };
    for (const auto& [name, entries, stated, refusal] : cases) {
        SCOPED_TRACE(name);
        const std::string zip = zip_stating(entries, stated, dir / name);
        // Before C++20 a lambda cannot capture a structured binding directly, hence the capture of
        // name through an initializer.
        const std::string error = test::error_of([&, &name = name] { test::run_async(unpack_archive(dir / name, dir / "out", test::pool())); });
        // The 19 counts the fixed text around the name: 17 characters of "could not unpack " and 2
        // of ": ".
        EXPECT_EQ(error.substr(0, 19 + name.size() + refusal.size()), "could not unpack " + name + ": " + refusal);
        // Not even the destination folder may exist, which shows that the sizes are checked before
        // it is created. The cases share "out", so a folder left by one would fail the next as
        // well.
        EXPECT_FALSE(fs::exists(dir / "out"));
    }
    // The factor is a whole-number division by the archive's size on disk; an archive of 120
    // bytes, for instance, would be said to grow 16666 times. The size is taken from the file
    // because it depends on how the writer lays out the archive.
    EXPECT_EQ(test::error_of([&] { test::run_async(unpack_archive(dir / "dense.zip", dir / "out", test::pool())); }),
              "could not unpack dense.zip: it would grow " + std::to_string(2'000'000 / fs::file_size(dir / "dense.zip")) +
                  " times its size when unpacked, which only a damaged or hostile archive does");
    // Read into memory: a member past the bound for that is refused by its stated size.
    zip_stating({{"uv", "x"}}, 600'000'000u, dir / "wheel.whl");
    // The member really holds one byte, so the refusal can come only from the 600,000,000 it
    // states. Megabytes here are millions of bytes.
    EXPECT_EQ(test::error_of([&] { read_zip_members(dir / "wheel.whl", [](std::string_view) { return true; }); }),
              "uv of wheel.whl is too large to read (600 MB)");
}

// The expected values are published SHA-256 results, so they do not depend on the code under test.
// They are in lowercase hex.
TEST(FileSha256, MatchesTheKnownDigests) {
    TempDir dir;
    write_file(dir / "empty", "");
    write_file(dir / "abc", "abc");
    EXPECT_EQ(file_sha256_hex(dir / "empty"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(file_sha256_hex(dir / "abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Across the 1 MiB pieces: a million "a" characters (the standard's long test vector).
    write_file(dir / "million", std::string(1'000'000, 'a'));
    EXPECT_EQ(file_sha256_hex(dir / "million"), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    // A file that cannot be opened throws with the system's own error text and never yields a
    // digest.
    EXPECT_EQ(test::error_of([&] { file_sha256_hex(dir / "missing"); }), "No such file or directory");
}

// The folder part of the path is ignored. The name must be exactly "uv", the version numeric, the
// platform Linux on x86_64 and the ending ".whl"; each refused name breaks one or more of these.
TEST(UvWheelVersion, ReadsTheVersionOfAWheelForThisComputer) {
    EXPECT_EQ(uv_wheel_version("/x/uv-0.5.11-py3-none-manylinux_2_17_x86_64.manylinux2014_x86_64.whl"), "0.5.11");
    for (const char* name : {"uv-latest-py3-none-manylinux_2_17_x86_64.whl", "uv-0.5.11-py3-none-macosx_11_0_arm64.whl",
                             "uvx-0.5.11-manylinux_2_17_x86_64.whl", "uv-0.5.11-manylinux_2_17_x86_64.tar.gz"})
        EXPECT_EQ(uv_wheel_version(name), std::nullopt) << name;
}

TEST(PackageTracker, EstimatesFromTheInstallersLinesAndTheNetworkCounter) {
    TempDir dir;
    auto net = [&](uint64_t eth0) {
        write_file(dir / "dev", "Inter-|   Receive\n face |bytes    packets\n    lo: 999999 1 0\n  eth0: " +
                                    std::to_string(eth0) + " 5 0\n wlan0: +100 1 0\n  bad: x 1\nno colon here\n");
    };
    net(1000);
    // The sum is 1000 for eth0 and 100 for wlan0. Loopback traffic is left out, and the headings,
    // the unreadable count and the line without a colon are skipped.
    EXPECT_EQ(net_bytes_received(dir / "dev"), 1100u);
    EXPECT_EQ(net_bytes_received(dir / "missing"), std::nullopt);

    // The tracker is created while the counter stands at 1100, and later progress is measured from
    // that point. Creating it before the first net call would leave it nothing to start from.
    auto tracker = package_tracker_new(dir / "dev");
    package_tracker_line(tracker, "Downloading torch (846.0MiB)");
    package_tracker_line(tracker, "Downloading numpy (15.7 MiB)");
    package_tracker_line(tracker, "Downloading odd (12 parsecs)");
    package_tracker_line(tracker, "Downloading nosize");
    // A MiB is 1,048,576 bytes: 846 of them make 887,095,296. For numpy, 15.7 gives 16,462,643.2,
    // and the fraction is dropped. Lines with an unknown unit or no size add no entry.
    EXPECT_EQ(tracker.sizes.at("torch"), 887'095'296u);
    EXPECT_EQ(tracker.sizes.at("numpy"), 16'462'643u);
    EXPECT_EQ(tracker.sizes.size(), 2u);

    net(1000 + 5'000'000);  // 5 MB arrived while numpy downloads
    // The three numbers are the bytes done, the bytes expected and the downloads still running.
    // The total is 887,095,296 plus 16,462,643.
    EXPECT_EQ(package_tracker_progress(tracker), (PackageProgress{5'000'000, 903'557'939, 2}));
    package_tracker_line(tracker, "Downloaded numpy ");
    net(1000 + 20'000'000);  // more arrived than numpy: the rest counts towards torch
    // Numpy now counts with its full 16,462,643 bytes, and the remaining 3,537,357 of the
    // 20,000,000 are credited to torch.
    EXPECT_EQ(package_tracker_progress(tracker), (PackageProgress{20'000'000, 903'557'939, 1}));
    package_tracker_line(tracker, "Downloaded torch");
    // Once everything is reported as downloaded, the stated sizes count in full, although the
    // counter has still seen only 20,000,000 bytes.
    EXPECT_EQ(package_tracker_progress(tracker), (PackageProgress{903'557'939, 903'557'939, 0}));

    // An absurd size stops the sums at the top instead of wrapping them round below what finished.
    package_tracker_line(tracker, "Downloading huge (1" + std::string(60, '7') + ".2 MiB)");
    // With this package finished too, both sums reach the limit, because the earlier packages are
    // added to a size that already fills 64 bits.
    package_tracker_line(tracker, "Downloaded huge");
    const PackageProgress top = package_tracker_progress(tracker);
    EXPECT_EQ(top.total, std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(top.completed, top.total);
}

// ---- where runtimes come from ---------------------------------------------------------------------

TEST(ReleaseSources, BuildTagsAndAddresses) {
    // A build tag is a lowercase "b" followed by one to ten digits and nothing else.
    for (const char* tag : {"b1", "b11669", "b1234567890"}) EXPECT_TRUE(is_build_tag(tag)) << tag;
    for (const char* tag : {"b", "11669", "b12345678901", "b12a", "B123", "b 12", ""}) EXPECT_FALSE(is_build_tag(tag)) << tag;

    // The base ends in a slash, and the expected addresses show that it must not be doubled when
    // the path is joined on.
    ScopedEnv releases("MG_RELEASES_URL", "http://127.0.0.1:9/");
    // The tag appears twice in the runner's address, as the release folder and in the file name,
    // so both places must change together.
    EXPECT_EQ(runner_archive_url("b11669"),
              "http://127.0.0.1:9/ggml-org/llama.cpp/releases/download/b11669/llama-b11669-bin-ubuntu-vulkan-x64.tar.gz");
    EXPECT_EQ(converter_archive_url("b11669"), "http://127.0.0.1:9/ggml-org/llama.cpp/archive/refs/tags/b11669.tar.gz");
    // With no value given for the index variable, the public PyTorch address for CPU wheels is
    // expected.
    ScopedEnv torch("MG_TORCH_INDEX_URL", std::nullopt);
    EXPECT_EQ(torch_cpu_index_url(), "https://download.pytorch.org/whl/cpu");
}

TEST(ReleaseSources, OnlyASignedManifestVouchesForAChecksum) {
    // libsodium must be initialised before its other functions are used. It returns 1 when that
    // has already happened, so any result from 0 up is fine.
    ASSERT_GE(sodium_init(), 0);
    unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
    // A new key pair for each run means no private key has to be kept with the tests.
    crypto_sign_keypair(pk, sk);
    // Two hex digits for each key byte, and one more place for the closing zero.
    char key_hex[crypto_sign_PUBLICKEYBYTES * 2 + 1];
    sodium_bin2hex(key_hex, sizeof key_hex, pk, sizeof pk);
    // Signs the exact bytes of the body and returns the signature as base64 text, kept apart from
    // the body.
    auto sign = [&](const std::string& body) {
        unsigned char sig[crypto_sign_BYTES];
        crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(body.data()), body.size(), sk);
        char b64[sodium_base64_ENCODED_LEN(crypto_sign_BYTES, sodium_base64_VARIANT_ORIGINAL)];
        sodium_bin2base64(b64, sizeof b64, sig, sizeof sig, sodium_base64_VARIANT_ORIGINAL);
        return std::string(b64);
    };
    const std::string sha(64, 'a');
    const std::string body = R"({"runtime_build":"b12000","runtime_sha256":")" + sha + R"("})";

    UpdateManifest signed_one = read_update_manifest_text(body, sign(body), key_hex);
    EXPECT_EQ(signed_one.build, "b12000");
    EXPECT_TRUE(signed_one.readable);
    EXPECT_EQ(signed_one.runtime_sha256, sha);
    EXPECT_EQ(trusted_runner_sha256(signed_one, "b12000"), sha);
    // A checksum holds for the build named in the manifest and no other; asking for b12001 gives
    // nothing. The pins set further down change this answer, so this check must come before them.
    EXPECT_EQ(trusted_runner_sha256(signed_one, "b12001"), std::nullopt);

    // One added space leaves the JSON meaning the same but changes the signed bytes, so the
    // signature no longer matches.
    UpdateManifest tampered = read_update_manifest_text(body + " ", sign(body), key_hex);
    EXPECT_EQ(tampered.build, "b12000");  // the build still counts; its checksum does not
    EXPECT_EQ(tampered.runtime_sha256, std::nullopt);
    // A missing signature has the same effect as a wrong one: no checksum.
    EXPECT_EQ(read_update_manifest_text(body, "", key_hex).runtime_sha256, std::nullopt);

    // A manifest is unreadable when it is not a JSON object or its build is not a proper tag:
    // without the "b", given as a number, or with 12 digits.
    for (const char* bad : {R"({"runtime_build":"11669"})", R"({"runtime_build":12000})", R"({"runtime_build":"b123456789012"})",
                            "not json", "[]", ""})
        EXPECT_FALSE(read_update_manifest_text(bad, "", key_hex).readable) << bad;

    // Pins are a comma-separated list of build and checksum. The blank after a comma is dropped,
    // and a malformed item is skipped without spoiling the ones beside it.
    ScopedEnv pins("MG_RUNNER_PINS", "b1=nothex, b12001=" + std::string(64, 'B') + ",junk");
    // The pin answers for a build the manifest does not name, and its checksum comes back in
    // lowercase, ready to compare with file_sha256_hex.
    EXPECT_EQ(trusted_runner_sha256(signed_one, "b12001"), std::string(64, 'b'));
    EXPECT_EQ(trusted_runner_sha256(signed_one, "b1"), std::nullopt);
}

}  // namespace
}  // namespace corvane
