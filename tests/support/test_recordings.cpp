/*
 * Makes the speech recordings by running espeak-ng and sox through the shell in a temporary
 * directory, then keeps the results in memory. The first caller pays for this and later callers
 * share the same object.
 */
#include "support/test_recordings.hpp"

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "support/temp_dir.hpp"

namespace corvane::test {

namespace {

std::string read_whole(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

void run(const std::string& command) {
    // A tool the shell cannot find also gives a non-zero status, so it ends in this exception too.
    if (std::system((command + " > /dev/null 2>&1").c_str()) != 0)
        throw std::runtime_error("could not make the test recordings (" + command +
                                 "): install espeak-ng and sox (scripts/setup.sh)");
}

std::string le32(uint32_t value) {
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((value >> (8 * i)) & 0xff);
    return out;
}

// The file with a 3-byte "LIST" chunk and its pad byte put right after "WAVE".
std::string with_list_chunk(const std::string& wav) {
    // The chunk size of 3 leaves out the pad byte, as RIFF requires. In all 12 bytes are added,
    // and the RIFF size, which excludes the first 8 bytes, is rewritten to match.
    std::string out = wav.substr(0, 12) + "LIST" + le32(3) + "abc" + std::string(1, '\0') + wav.substr(12);
    const uint32_t riff = static_cast<uint32_t>(out.size() - 8);
    out.replace(4, 4, le32(riff));
    return out;
}

Recordings make() {
    TempDir dir;
    const std::string d = dir.path().string();
    // Must come first, since the sox commands all read s.wav.
    run("espeak-ng -w '" + d + "/s.wav' 'Hello from the speech test'");
    run("sox '" + d + "/s.wav' -r 48000 '" + d + "/s48.wav'");
    run("sox '" + d + "/s.wav' '" + d + "/s.ogg'");
    run("sox '" + d + "/s.wav' -e floating-point '" + d + "/sf.wav'");
    Recordings out;
    out.wav = read_whole(dir.path() / "s.wav");
    out.wav48 = read_whole(dir.path() / "s48.wav");
    out.ogg = read_whole(dir.path() / "s.ogg");
    out.float_wav = read_whole(dir.path() / "sf.wav");
    out.list_wav = with_list_chunk(out.wav);
    return out;
}

}  // namespace

const Recordings& test_recordings() {
    static std::once_flag once;
    static Recordings recordings;
    // If make() throws, the flag stays unset and the next call tries again.
    std::call_once(once, [] { recordings = make(); });
    return recordings;
}

// Searches for the letters "data" instead of walking the chunks. Returns an empty string when they
// or the size field are missing; a size beyond the end is cut to the bytes present.
std::string wav_samples(const std::string& wav) {
    const size_t at = wav.find("data");
    if (at == std::string::npos || at + 8 > wav.size()) return {};
    uint32_t size = 0;
    // Reads the little-endian size from its highest byte down: 10 27 00 00 gives 10000.
    for (int i = 3; i >= 0; --i) size = (size << 8) | static_cast<unsigned char>(wav[at + 4 + i]);
    return wav.substr(at + 8, size);
}

}  // namespace corvane::test
