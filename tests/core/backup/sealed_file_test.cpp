/*
 * Seals archives in memory and opens them again through each reader: a whole buffer, a stream of
 * cuts, a file by path and a restore from a descriptor. A sealed file is a five-byte magic, in the
 * second form also a two-byte length and an account id, and then the pieces. Each piece has a
 * 16-byte header that begins with its length, followed by the sealed bytes, which are 16 longer
 * than the plain ones. The tests rely on these sizes to damage a chosen spot and to tell a wrong
 * key, a cut file and a foreign file apart by their messages. The restore test adds the choice
 * between a stored key and a password, and the last test loads the key from the saved secrets.
 */
#include <gtest/gtest.h>

#include <fcntl.h>

#include <cstring>

#include "core/backup/sealed_file.hpp"
#include "core/common/error.hpp"
#include "core/common/files.hpp"
#include "core/config/paths.hpp"
#include "core/config/secrets.hpp"
#include "support/error_of.hpp"
#include "support/temp_dir.hpp"

namespace corvane {
namespace {

AccountKey filled_key(uint8_t fill) {
    AccountKey key;
    key.fill(fill);
    return key;
}

uint32_t length_at(const std::string& file, size_t pos) {
    uint32_t v = 0;
    // Reads four bytes, lowest first, by starting at the highest: 15 00 00 00 in hex gives 21. The
    // cast to unsigned char stops bytes from 0x80 up from being sign-extended into the result. The
    // caller must leave four bytes after pos.
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(file[pos + static_cast<size_t>(i)]);
    return v;
}

TEST(SealedBackupFile, PiecesFollowTheLayoutAndOpenAgain) {
    const AccountKey key = filled_key(7);
    struct Case {
        size_t size;
        std::vector<uint32_t> lengths;
    };
    // A length counts the sealed bytes: 5 plain bytes give 21. One byte beyond a full piece starts
    // a second piece of 1 + 16 = 17, and an empty archive has no pieces, just the magic.
    for (const Case& c : std::vector<Case>{{0, {}}, {5, {21}}, {kBackupPieceSize, {kBackupPieceSize + 16}},
                                           {kBackupPieceSize + 1, {kBackupPieceSize + 16, 17}}}) {
        std::string archive(c.size, '\0');
        for (size_t i = 0; i < archive.size(); ++i) archive[i] = static_cast<char>(i * 31 + 7);
        const std::string file = seal_backup_file(key, archive);
        ASSERT_EQ(file.substr(0, 5), "CVNB1");
        size_t pos = 5;
        std::vector<uint32_t> lengths;
        while (pos < file.size()) {
            lengths.push_back(length_at(file, pos));
            // The length does not include the 16-byte header, so both are added. For the 5-byte
            // archive the walk goes 5 + 16 + 21 = 42, the size of the file.
            pos += 16 + lengths.back();
        }
        EXPECT_EQ(pos, file.size()) << c.size;
        EXPECT_EQ(lengths, c.lengths) << c.size;
        EXPECT_EQ(read_backup_file(key, file), archive) << c.size;
        // Fresh nonces: the same archive seals differently every time.
        if (c.size) {
            // The empty archive is left out because its file is the magic alone and comes out the
            // same each time.
            EXPECT_NE(seal_backup_file(key, archive), file);
        }

        // Fed in small, uneven cuts, the opener gives the same bytes.
        std::string opened;
        BackupOpener opener(key, [&](std::string_view b) { opened.append(b); });
        // The cuts ignore where pieces begin and end, so the opener has to hold an unfinished
        // header or piece until the next write.
        for (size_t at = 0; at < file.size(); at += 4093) opener.write(std::string_view(file).substr(at, 4093));
        opener.finish();
        EXPECT_EQ(opened, archive);
    }
}

TEST(SealedBackupFile, RefusesWhatItCannotOpen) {
    const AccountKey key = filled_key(7);
    const std::string file = seal_backup_file(key, std::string(3000, 'x'));
    std::string altered = file;
    // The sealed bytes start at 21, after magic and header, so byte 40 is inside them and the
    // change has to be caught when the piece is opened.
    altered[40] ^= 1;
    std::string bad_magic = file;
    // This turns the magic into that of a file with an account id, so the first two bytes of the
    // piece length are read as the id's length. With the 3000 bytes in one piece that is 3016, too
    // long for an id.
    bad_magic[4] = '2';
    std::string huge = file;
    // Byte 8 is the top byte of the first length, which becomes more than two billion. The
    // expected refusal is not "cut short", so the length has to be judged before waiting for that
    // many bytes.
    huge[8] = '\x7f';  // a piece longer than any of ours
    struct Case {
        std::string name;
        std::string bytes;
        AccountKey key;
        std::string error;
    };
    const std::string not_backup = "not a Corvane backup";
    const std::string cut = "backup is cut short";
    const std::string no_key = "the key does not open this backup (wrong password?)";
    const std::string named = seal_backup_file(key, std::string(3000, 'x'), "acc-1");
    // Drops the 5 bytes of magic, 2 of length and 5 of "acc-1", leaving the pieces to put behind a
    // forged header.
    const std::string pieces = named.substr(12);
    // An incomplete magic is no backup, but once it is complete, running out of bytes means cut
    // short. The id's length is stored low byte first, so 2c 01 is 300. The string with zero bytes
    // needs its explicit size of 7, since a plain literal would end at the first zero.
    for (const Case& c : std::vector<Case>{
             {"four bytes", "CVNB", key, not_backup},
             {"an account id of no bytes", std::string("CVNB2\0\0", 7) + pieces, key, not_backup},
             {"an account id of 300 bytes", "CVNB2\x2c\x01" + std::string(300, 'a') + pieces, key, not_backup},
             {"cut inside the id's length", "CVNB2\x05", key, cut},
             {"cut inside the account id", named.substr(0, 10), key, cut},
             {"a named file under another key", named, filled_key(8), no_key},
             {"empty", "", key, not_backup},
             {"wrong magic", bad_magic, key, not_backup},
             {"cut inside a piece", file.substr(0, file.size() - 1), key, cut},
             {"cut inside a header", file.substr(0, 12), key, cut},
             {"another account's key", file, filled_key(8), no_key},
             {"a changed byte", altered, key, no_key},
             {"a piece too long", huge, key, no_key},
         }) {
        EXPECT_EQ(test::error_of([&] { read_backup_file(c.key, c.bytes); }), c.error) << c.name;
    }
}

// A file that names its account: "CVNB2", the id's length and the id, then the same pieces; it opens
// through every reader, and its header reads back the id (the longest one allowed too).
TEST(SealedBackupFile, AFileNamesTheAccountThatMadeIt) {
    TempDir tmp;
    const AccountKey key = filled_key(5);
    const std::string archive(kBackupPieceSize + 77, 'z');
    for (const std::string& id : {std::string("acc-1"), std::string(kMaxBackupAccountId, 'i')}) {
        const std::string file = seal_backup_file(key, archive, id);
        const std::string head = "CVNB2" + std::string{char(id.size() & 0xff), char(id.size() >> 8)} + id;
        ASSERT_EQ(file.substr(0, head.size()), head);
        EXPECT_EQ(backup_header_size(id), head.size());
        // The archive fills one piece and puts 77 bytes in a second; each adds 32 bytes, 16 of
        // header and 16 of sealing.
        EXPECT_EQ(file.size(), head.size() + archive.size() + 2 * 32);
        EXPECT_EQ(read_backup_file(key, file), archive);
        write_file(tmp / "named.cvnbackup", file);
        unique_fd fd(::open((tmp / "named.cvnbackup").c_str(), O_RDONLY | O_CLOEXEC));
        const BackupHeader header = read_backup_header(fd.get());
        EXPECT_EQ(header.size, head.size());
        EXPECT_EQ(header.account_id, id);
        EXPECT_TRUE(backup_key_opens(key, fd.get(), header));
        // A wrong key gives false here and no exception, on the same descriptor that the right key
        // was just tried on.
        EXPECT_FALSE(backup_key_opens(filled_key(6), fd.get(), header));
        EXPECT_TRUE(read_backup_file_at(key, tmp / "named.cvnbackup") == archive);
    }
    // Without an id (or with one too long to name) the file is as before.
    EXPECT_EQ(seal_backup_file(key, "x").substr(0, 5), "CVNB1");
    // An id over the limit is dropped whole, not shortened: 5 of magic, 1 of data and 32 for the
    // piece.
    EXPECT_EQ(seal_backup_file(key, "x", std::string(kMaxBackupAccountId + 1, 'i')).size(), 5u + 1 + 32);
    EXPECT_EQ(parse_backup_header("CVNB1")->account_id, std::nullopt);
    EXPECT_EQ(parse_backup_header("CVNB2\x02"), std::nullopt);
}

// Opening for a restore: the stored key, else the key made from the password and the file's own
// account id (this computer's for a file that names none); a refusal is flagged for the page to ask.
TEST(SealedBackupFile, ARestoreOpensWithTheStoredKeyOrThePassword) {
    TempDir tmp;
    // The key depends on the password and the account id together, so the right password with
    // another id gives a key that does not open the file.
    const AccountKey made_by_x = derive_account_key("pass X", "acc-x", kBackupPurpose);
    write_file(tmp / "named.cvnbackup", seal_backup_file(made_by_x, "the archive", "acc-x"));
    // Same key as the named file, but nothing in this one tells which account made it.
    write_file(tmp / "old.cvnbackup", seal_backup_file(made_by_x, "the archive"));
    const std::string needs = kBackupNeedsPassword;
    const std::string no_key = kBackupKeyDoesNotOpen;
    struct Case {
        std::string name;
        std::string file;
        std::optional<AccountKey> stored;
        std::optional<std::string> password;
        std::string this_account;
        std::string error;  // empty when it opens
    };
    // A given password wins over the stored key, and the id in the file wins over this computer's:
    // "named" opens with "pass X" under "acc-y", while "old" opens with it just under "acc-x".
    // Without a password, a missing key and a wrong one both ask for the password.
    for (const Case& c : std::vector<Case>{
             {"the stored key", "named", made_by_x, std::nullopt, "acc-y", ""},
             {"another stored key", "named", filled_key(1), std::nullopt, "acc-x", needs},
             {"no stored key", "named", std::nullopt, std::nullopt, "", needs},
             {"the password, whatever is stored here", "named", filled_key(1), "pass X", "acc-y", ""},
             {"a wrong password", "named", std::nullopt, "pass Y", "acc-x", no_key},
             {"an old file, this computer's account", "old", std::nullopt, "pass X", "acc-x", ""},
             {"an old file, another account", "old", std::nullopt, "pass X", "acc-y", no_key},
         }) {
        // Opened anew for each case because the descriptor is moved into the call.
        unique_fd fd(::open((tmp / (c.file + ".cvnbackup")).c_str(), O_RDONLY | O_CLOEXEC));
        try {
            auto reader = open_sealed_backup(std::move(fd), c.stored, c.password, c.this_account);
            EXPECT_EQ(reader->next(), "the archive") << c.name;
            // Reached when the file opened, so a case that should have been refused fails here.
            EXPECT_EQ(c.error, "") << c.name;
        } catch (const Error& e) {
            EXPECT_EQ(e.what(), c.error) << c.name;
            EXPECT_EQ(e.status(), 400) << c.name;
            EXPECT_EQ(e.flag(), "needs_password") << c.name;
        }
    }
}

// A file read through the reader opens piece by piece: no run is longer than a piece, a second pass
// after a rewind gives the same archive, and a file cut inside a piece fails at its end.
TEST(SealedBackupFile, AFileIsReadPieceByPiece) {
    TempDir tmp;
    const AccountKey key = filled_key(3);
    std::string archive(5 * kBackupPieceSize + 12345, '\0');
    // The i / 7 term stretches the pattern's repeat from 256 to 896 bytes, so that pieces swapped
    // or read twice are less likely to look alike.
    for (size_t i = 0; i < archive.size(); ++i) archive[i] = static_cast<char>(i * 131 + i / 7);
    const std::string file = seal_backup_file(key, archive);
    write_file(tmp / "whole.cvnbackup", file);
    write_file(tmp / "cut.cvnbackup", std::string_view(file).substr(0, file.size() - 100));

    SealedFileReader reader(key, tmp / "whole.cvnbackup");
    for (int pass = 0; pass < 2; ++pass) {
        std::string opened;
        // An empty run marks the end of the archive, not an error.
        for (std::string_view run = reader.next(); !run.empty(); run = reader.next()) {
            EXPECT_LE(run.size(), 2 * kBackupPieceSize);
            opened.append(run);
        }
        EXPECT_TRUE(opened == archive) << pass;
        reader.rewind();
    }
    SealedFileReader cut(key, tmp / "cut.cvnbackup");
    EXPECT_EQ(test::error_of([&] {
                  while (!cut.next().empty()) {
                  }
              }),
              "backup is cut short");
    EXPECT_EQ(test::error_of([&] { SealedFileReader(key, tmp / "missing"); }), "No such file or directory");
}

TEST(SealedBackupFile, LoadsTheBackupKeyFromTheSecrets) {
    TempDir tmp;
    AppPaths paths{.account_dir = tmp.path(), .data_dir = tmp.path()};
    struct Case {
        std::optional<std::string> value;
        std::string error;
    };
    // 62 digits fail on length before their content matters; 64 of "g" have the right length but
    // are not hexadecimal. Capital digits are accepted, and "(no error)" is what the helper
    // returns when nothing was thrown.
    for (const Case& c : std::vector<Case>{
             {std::nullopt, "Sign in again to turn backups on (the backup key is made from your password at sign-in)."},
             {std::string(62, 'a'), "bad backup key"},
             {std::string(64, 'g'), "invalid hexadecimal digit at offset 0"},
             {std::string(64, 'A'), "(no error)"},
         }) {
        Secrets secrets;
        if (c.value) secrets["backup_key"] = *c.value;
        save_secrets(secrets, paths);
        EXPECT_EQ(test::error_of([&] { load_backup_key(paths); }), c.error) << c.value.value_or("none");
    }
    // Uses what the last round saved, so the valid value must stay the last case. Each pair "AA"
    // becomes one byte 0xaa.
    EXPECT_EQ(load_backup_key(paths), filled_key(0xaa));
}

}  // namespace
}  // namespace corvane
