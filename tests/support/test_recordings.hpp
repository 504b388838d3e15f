// Real spoken recordings for the speech tests, made once per test program: espeak-ng speaks a
// sentence into a WAV file (22050 Hz, 16-bit), and sox makes from it a 48 kHz copy, an Ogg Vorbis
// copy and a 32-bit float copy (whose "fmt " chunk is 18 bytes and followed by a "fact" chunk).
// A copy with an odd-sized "LIST" chunk (and its pad byte) before "fmt " is spliced from the first.
#pragma once
#include <string>

namespace corvane::test {

struct Recordings {
    std::string wav;       // 22050 Hz
    std::string wav48;     // 48000 Hz
    std::string ogg;       // not WAV at all
    std::string float_wav; // "fmt " (18 bytes), "fact", "data"
    std::string list_wav;  // "LIST" (odd size, padded), "fmt ", "data"
};

// Throws std::runtime_error when espeak-ng or sox cannot make them (scripts/setup.sh installs both).
const Recordings& test_recordings();

// The bytes of the first "data" chunk of a plain WAV file made by the tools above.
std::string wav_samples(const std::string& wav);

}  // namespace corvane::test
