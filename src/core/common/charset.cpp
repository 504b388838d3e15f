/*
 * Converts text to UTF-8 through ICU and finds the charset name in a Content-Type value. The two
 * fit together: when no charset is named, the empty text from the second makes the first read the
 * bytes as UTF-8.
 */
#include "core/common/charset.hpp"

#include <unicode/ucnv.h>

#include "core/common/text.hpp"

namespace corvane {

std::string decode_charset(std::string_view bytes, std::string_view charset) {
    const std::string name(trim_ascii(charset));
    if (name.empty() || ascii_iequals(name, "utf-8") || ascii_iequals(name, "utf8")) return utf8_lossy(bytes);
    // Three UTF-8 bytes per input byte is a first guess: 10 bytes get room for 46.
    std::string out(bytes.size() * 3 + 16, '\0');
    for (;;) {
        // Reset on every pass, because ICU does nothing when handed a status that already failed.
        UErrorCode status = U_ZERO_ERROR;
        const int32_t n = ucnv_convert("UTF-8", name.c_str(), out.data(), static_cast<int32_t>(out.size()), bytes.data(),
                                       static_cast<int32_t>(bytes.size()), &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            // On overflow n is the full length needed, so the next pass fits.
            out.resize(static_cast<size_t>(n) + 16);
            continue;
        }
        // An unknown name, or bytes no converter could take: read them as UTF-8.
        if (U_FAILURE(status)) return utf8_lossy(bytes);
        out.resize(static_cast<size_t>(n));
        return utf8_lossy(out);
    }
}
std::string content_type_charset(std::string_view content_type) {
    size_t pos = content_type.find(';');
    while (pos != std::string_view::npos) {
        std::string_view param = content_type.substr(pos + 1);
        const size_t next = param.find(';');
        if (next != std::string_view::npos) param = param.substr(0, next);
        param = trim_ascii(param);
        const size_t eq = param.find('=');
        if (eq != std::string_view::npos && ascii_iequals(trim_ascii(param.substr(0, eq)), "charset")) {
            std::string_view value = trim_ascii(param.substr(eq + 1));
            // The size test keeps a lone quote from counting as both ends.
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
            return std::string(value);
        }
        pos = content_type.find(';', pos + 1);
    }
    return {};
}

}  // namespace corvane
