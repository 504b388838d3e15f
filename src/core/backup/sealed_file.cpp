#include "core/backup/sealed_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <openssl/rand.h>

#include "core/backup/archive.hpp"
#include "core/common/error.hpp"
#include "core/common/files.hpp"
#include "core/common/text.hpp"
#include "core/config/secrets.hpp"

namespace corvane {

namespace {

constexpr size_t kHeaderSize = 4 + kGcmNonceSize;
constexpr const char* kNotABackup = "not a Corvane backup";
constexpr const char* kCutShort = "backup is cut short";
constexpr const char* kDoesNotOpen = kBackupKeyDoesNotOpen;
constexpr const char* kCouldNotSeal = "could not seal";

uint32_t read_u32_le(const char* p) {
    const auto* b = reinterpret_cast<const unsigned char*>(p);
    return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
}

void write_u32_le(char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

bool names_account(std::string_view account_id) {
    return !account_id.empty() && account_id.size() <= kMaxBackupAccountId;
}

std::string header_for(std::string_view account_id) {
    if (!names_account(account_id)) return std::string(kBackupMagic);
    std::string out(kBackupMagicWithAccount);
    out.push_back(static_cast<char>(account_id.size() & 0xff));
    out.push_back(static_cast<char>(account_id.size() >> 8));
    out.append(account_id);
    return out;
}

}  // namespace

size_t backup_header_size(std::string_view account_id) {
    return names_account(account_id) ? kBackupMagicWithAccount.size() + 2 + account_id.size() : kBackupMagic.size();
}

std::optional<BackupHeader> parse_backup_header(std::string_view bytes) {
    const size_t magic = kBackupMagic.size();
    const size_t n = std::min(bytes.size(), magic);
    const std::string_view start = bytes.substr(0, n);
    if (start != kBackupMagic.substr(0, n) && start != kBackupMagicWithAccount.substr(0, n)) throw Error(kNotABackup);
    if (bytes.size() < magic) return std::nullopt;
    if (start == kBackupMagic) return BackupHeader{magic, std::nullopt};
    if (bytes.size() < magic + 2) return std::nullopt;
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data() + magic);
    const size_t length = size_t{b[0]} | size_t{b[1]} << 8;
    if (length == 0 || length > kMaxBackupAccountId) throw Error(kNotABackup);
    if (bytes.size() < magic + 2 + length) return std::nullopt;
    return BackupHeader{magic + 2 + length, std::string(bytes.substr(magic + 2, length))};
}

std::optional<AccountKey> stored_backup_key(const AppPaths& paths) {
    const Secrets secrets = load_secrets(paths);
    const auto hex = get_secret(secrets, kBackupKeySecret);
    if (!hex) return std::nullopt;
    const std::string raw = hex_decode(*hex);
    if (raw.size() != 32) throw Error("bad backup key");
    AccountKey key{};
    std::memcpy(key.data(), raw.data(), key.size());
    return key;
}

AccountKey load_backup_key(const AppPaths& paths) {
    const std::optional<AccountKey> key = stored_backup_key(paths);
    if (!key) throw Error("Sign in again to turn backups on (the backup key is made from your password at sign-in).");
    return *key;
}

// ---- sealing --------------------------------------------------------------------------------------

BackupSealer::BackupSealer(const AccountKey& key, std::string_view account_id, Sink sink)
    : key_(key), header_(header_for(account_id)), sink_(std::move(sink)) {
    piece_.reserve(kBackupPieceSize);
}

void BackupSealer::start() {
    if (started_) return;
    started_ = true;
    sink_(header_);
}

void BackupSealer::write(std::string_view bytes) {
    start();
    while (!bytes.empty()) {
        const size_t take = std::min(bytes.size(), kBackupPieceSize - piece_.size());
        piece_.append(bytes.substr(0, take));
        bytes.remove_prefix(take);
        if (piece_.size() == kBackupPieceSize) seal_piece();
    }
}

void BackupSealer::finish() {
    start();
    if (!piece_.empty()) seal_piece();
}

void BackupSealer::seal_piece() {
    std::string out(kHeaderSize + piece_.size() + kGcmTagSize, '\0');
    write_u32_le(out.data(), static_cast<uint32_t>(piece_.size() + kGcmTagSize));
    auto* nonce = reinterpret_cast<unsigned char*>(out.data() + 4);
    if (RAND_bytes(nonce, static_cast<int>(kGcmNonceSize)) != 1) throw Error(kCouldNotSeal);
    if (!gcm_seal(key_, nonce, piece_, nonce + kGcmNonceSize)) throw Error(kCouldNotSeal);
    piece_.clear();
    sink_(out);
}

// ---- opening --------------------------------------------------------------------------------------

BackupOpener::BackupOpener(const AccountKey& key, Sink sink) : key_(key), sink_(std::move(sink)) {}

void BackupOpener::write(std::string_view bytes) {
    pending_.append(bytes);
    if (!header_seen_) {
        const std::optional<BackupHeader> header = parse_backup_header(pending_);
        if (!header) return;
        header_seen_ = true;
        pending_.erase(0, header->size);
    }
    size_t pos = 0;
    std::string plain;
    while (pending_.size() - pos >= kHeaderSize) {
        const uint32_t length = read_u32_le(pending_.data() + pos);
        // A piece is never longer than a whole run and its tag; a longer one is no piece of ours.
        if (length < kGcmTagSize || length > kBackupPieceSize + kGcmTagSize) throw Error(kDoesNotOpen);
        if (pending_.size() - pos < kHeaderSize + length) break;
        plain.resize(length - kGcmTagSize);
        const auto* nonce = reinterpret_cast<const unsigned char*>(pending_.data() + pos + 4);
        const std::string_view sealed(pending_.data() + pos + kHeaderSize, length);
        if (!gcm_open(key_, nonce, sealed, reinterpret_cast<unsigned char*>(plain.data()))) throw Error(kDoesNotOpen);
        pos += kHeaderSize + length;
        sink_(plain);
    }
    pending_.erase(0, pos);
}

void BackupOpener::finish() {
    // A file shorter than its magic is no backup; one whose account id is cut off is cut short.
    if (!header_seen_) throw Error(pending_.size() < kBackupMagic.size() ? kNotABackup : kCutShort);
    if (!pending_.empty()) throw Error(kCutShort);
}

BackupHeader read_backup_header(int fd) {
    const std::string start = read_at(fd, 0, kBackupMagicWithAccount.size() + 2 + kMaxBackupAccountId);
    if (std::optional<BackupHeader> header = parse_backup_header(start)) return std::move(*header);
    throw Error(start.size() < kBackupMagic.size() ? kNotABackup : kCutShort);
}

bool backup_key_opens(const AccountKey& key, int fd, const BackupHeader& header) {
    const std::string head = read_at(fd, header.size, kHeaderSize);
    if (head.empty()) return true;
    if (head.size() < kHeaderSize) throw Error(kCutShort);
    const uint32_t length = read_u32_le(head.data());
    if (length < kGcmTagSize || length > kBackupPieceSize + kGcmTagSize) throw Error(kDoesNotOpen);
    const std::string sealed = read_at(fd, header.size + kHeaderSize, length);
    if (sealed.size() < length) throw Error(kCutShort);
    std::string plain(length - kGcmTagSize, '\0');
    const auto* nonce = reinterpret_cast<const unsigned char*>(head.data() + 4);
    return gcm_open(key, nonce, sealed, reinterpret_cast<unsigned char*>(plain.data()));
}

std::shared_ptr<ArchiveReader> open_sealed_backup(unique_fd fd, const std::optional<AccountKey>& stored,
                                                  const std::optional<std::string>& password,
                                                  std::string_view this_account_id) {
    const BackupHeader header = read_backup_header(fd.get());
    std::optional<AccountKey> key = stored;
    if (password)
        key = derive_account_key(*password, header.account_id ? std::string_view(*header.account_id) : this_account_id,
                                 kBackupPurpose);
    if (!key || !backup_key_opens(*key, fd.get(), header))
        throw Error(password ? kDoesNotOpen : kBackupNeedsPassword, 400).with_flag(kBackupNeedsPasswordFlag);
    return std::make_shared<SealedFileReader>(*key, std::move(fd));
}

// ---- whole files ----------------------------------------------------------------------------------

std::string seal_backup_file(const AccountKey& key, std::string_view archive, std::string_view account_id) {
    std::string out;
    out.reserve(backup_header_size(account_id) + archive.size() +
                (archive.size() / kBackupPieceSize + 1) * (kHeaderSize + kGcmTagSize));
    BackupSealer sealer(key, account_id, [&](std::string_view bytes) { out.append(bytes); });
    sealer.write(archive);
    sealer.finish();
    return out;
}

std::string read_backup_file(const AccountKey& key, std::string_view file) {
    std::string out;
    out.reserve(file.size());
    BackupOpener opener(key, [&](std::string_view bytes) { out.append(bytes); });
    opener.write(file);
    opener.finish();
    return out;
}

std::string read_backup_file_at(const AccountKey& key, const fs::path& path) {
    SealedFileReader reader(key, path);
    std::string out;
    for (std::string_view run = reader.next(); !run.empty(); run = reader.next()) out.append(run);
    return out;
}

// ---- reading a file piece by piece -----------------------------------------------------------------

namespace {

unique_fd open_for_reading(const fs::path& path) {
    unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) throw_os_error(errno);
    return fd;
}

}  // namespace

SealedFileReader::SealedFileReader(const AccountKey& key, const fs::path& path)
    : SealedFileReader(key, open_for_reading(path)) {}

SealedFileReader::SealedFileReader(const AccountKey& key, unique_fd fd)
    : key_(key), fd_(std::move(fd)), buffer_(kBackupPieceSize, '\0') {
    rewind();
}

void SealedFileReader::rewind() {
    if (::lseek(fd_.get(), 0, SEEK_SET) < 0) throw_os_error(errno);
    opener_ = std::make_unique<BackupOpener>(key_, [this](std::string_view bytes) { plain_.append(bytes); });
    plain_.clear();
    done_ = false;
}

std::string_view SealedFileReader::next() {
    plain_.clear();
    // A run of the file may end inside a piece: read on until a piece opens or the file ends.
    while (plain_.empty() && !done_) {
        const ssize_t n = ::read(fd_.get(), buffer_.data(), buffer_.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_os_error(errno);
        }
        if (n == 0) {
            done_ = true;
            opener_->finish();
            break;
        }
        opener_->write(std::string_view(buffer_.data(), static_cast<size_t>(n)));
    }
    return plain_;
}

void write_sealed_backup_file(const AppPaths& paths, const ChatStore& store, const std::vector<std::string>& include,
                              const AccountKey& key, std::string_view account_id, const fs::path& dest) {
    // One file at a time: two backups started in the same minute have the same name, and would
    // otherwise write into each other's part file.
    static std::mutex one_at_a_time;
    std::lock_guard lock(one_at_a_time);
    fs::path part = dest;
    part += ".part";
    ::unlink(part.c_str());  // a leftover, or a link planted there, is removed rather than written through
    unique_fd out(::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) throw_os_error(errno);
    try {
        BackupSealer sealer(key, account_id, [&](std::string_view bytes) { write_all(out.get(), bytes); });
        write_backup_archive(paths, store, include, [&](std::string_view bytes) { sealer.write(bytes); });
        sealer.finish();
        if (::fsync(out.get()) != 0) throw_os_error(errno);
        out.close();
        if (::rename(part.c_str(), dest.c_str()) != 0) throw_os_error(errno);
    } catch (...) {
        ::unlink(part.c_str());
        throw;
    }
    sync_dir(dest.has_parent_path() ? dest.parent_path() : fs::path("."));
}

}  // namespace corvane
