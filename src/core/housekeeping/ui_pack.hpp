// Interface packs: signed gzip tar archives of web interface files that replace the files compiled
// into the program without a new program. This module reads the key text, checks a pack's signature
// and unpacks an archive in memory. It is pure: it touches no file, logs nothing and keeps no state,
// and its functions may run at the same time on any thread.
//
// The key text is a few lines: lines that are blank or begin with "#" (after trimming) are skipped,
// and the first other line is the Ed25519 public key in strict standard base64 of 32 bytes. No such
// line, or one that is not such base64, and the build takes no packs. The built-in text gets its key
// line from the CMake option CVN_UI_PACK_KEY (empty by default); MG_UI_PACK_KEY, when set, replaces
// the whole text and is read at every call.
//
// A signature covers "cvn-ui-pack|<app>|<seq>|<sha256>", the digest text exactly as the pack's
// record gives it. An archive yields at most kMaxPackFiles regular files of at most kMaxPackBytes in
// all; names are checked before contents are read, and no entry is read past the limit, so a hostile
// archive never makes it take more memory than that.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace corvane {

// The key text compiled into this build (generated from ui_pack_key.cpp.in).
extern const char* const kBuiltInUiPackKeyText;

inline constexpr std::string_view kUiPackTag = "cvn-ui-pack";
inline constexpr uint64_t kMaxPackBytes = 83'886'080;  // 80 MiB of file contents
inline constexpr size_t kMaxPackFiles = 2000;

using PublicKey = std::array<unsigned char, 32>;

// A pack's files by name ("index.html", "assets/app.css"), as unpack_ui_pack gives them.
using PackFiles = std::unordered_map<std::string, std::string>;

// The key of a key text by the rules above; nothing when it holds none.
std::optional<PublicKey> key_from_key_text(std::string_view text);

// The key this build takes packs with: MG_UI_PACK_KEY's text when set, else the built-in text. Read
// anew at every call.
std::optional<PublicKey> interface_pack_public_key();

// "cvn-ui-pack|<app>|<seq>|<sha256>".
std::string ui_pack_signed_text(std::string_view app, uint64_t seq, std::string_view sha256);

// Checks a pack's signature text (white space around it ignored) with `key`, or with
// interface_pack_public_key() when none is given. Throws Error "this build takes no interface packs",
// "signature is not base64" or "signature does not match".
void verify_ui_pack_signature(std::string_view app, uint64_t seq, std::string_view sha256, std::string_view sig);
void verify_ui_pack_signature(const std::optional<PublicKey>& key, std::string_view app, uint64_t seq,
                              std::string_view sha256, std::string_view sig);

// The name a pack gives a file: the entry's path with invalid UTF-8 replaced and every leading "./"
// removed; nothing when that is refused (empty, beginning with "/", or holding an empty or ".."
// component).
std::optional<std::string> ui_pack_entry_name(std::string_view raw, std::string& stripped);

// The regular files of a gzip tar archive held in memory. Throws Error "bad name in pack: <name>",
// "pack is too large", "pack is missing index.html or app.js", or the tar or gzip reader's text.
PackFiles unpack_ui_pack(std::string_view archive);

}  // namespace corvane
