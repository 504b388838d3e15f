// PDF text, read by the PDF text extractor in a child process: the program itself started in its
// hidden extractor mode, with the PDF's bytes on its input and at most 60 seconds to answer; or by
// the system's pdftotext, under the same limit. A PDF that crashes or hangs a reader harms only the
// child: over the limit its whole process group is killed and reaped.
#pragma once
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace corvane {

// The first argument that starts the program in its extractor mode.
inline constexpr std::string_view kPdfExtractorFlag = "--cvn-extract-pdf-text";

// The extractor mode: reads a PDF from standard input and writes its text to standard output (exit
// 0), or the reason it cannot be read (exit 2). Gives the exit code.
int run_pdf_extractor_mode();

// The text of a PDF. Throws "<label> could not be read as a PDF (<reason>)" when the extractor
// reports a failure, "<label> could not be read as a PDF" when it breaks down, hangs or cannot be
// started. The child is awaited without blocking the thread.
boost::asio::awaitable<std::string> read_pdf_text(std::string bytes, std::string label);
// The same for a thread that may block (the blocking pool).
std::string extract_pdf_text(std::string_view bytes, std::string_view label);

// The time a PDF reader child gets.
inline constexpr std::chrono::milliseconds kPdfReadTime{60'000};

// The text `pdftotext -layout <path> -` prints (invalid UTF-8 repaired), run through the process
// module with at most `limit`. Throws Error: the system's text when it cannot be started (not
// installed), "pdftotext did not finish within 60 seconds, so it was stopped" over the limit (its
// group killed), "pdftotext could not read <file name> (<how it ended>)" for any other failure.
boost::asio::awaitable<std::string> pdftotext_text(std::filesystem::path path,
                                                   std::chrono::milliseconds limit = kPdfReadTime);

// The text that stands for an attached PDF in a model request: "[Attached PDF: <name>]" and the
// trimmed text (its first 200,000 characters) in a fenced block, or a sentence saying there is no
// text to read. `data` is standard base64. Never fails.
boost::asio::awaitable<std::string> pdf_attachment_text(std::string name, std::string data);

}  // namespace corvane
