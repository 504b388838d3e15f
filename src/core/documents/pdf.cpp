/*
 * Gets text out of PDFs in child processes, so that the calling process never parses one itself.
 * read_pdf_text starts this same program with kPdfExtractorFlag and sends the bytes to its
 * standard input; there run_pdf_extractor_mode calls the PDF module and answers through standard
 * output and the exit code. Code 0 means the output is the text, kExtractorRefused that it is the
 * reason, and anything else counts as a breakdown. extract_pdf_text and pdf_attachment_text build
 * on read_pdf_text, while pdftotext_text runs the system's tool on a path.
 */
#include "core/documents/pdf.hpp"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "core/common/error.hpp"
#include "core/common/modules.hpp"
#include "core/common/process.hpp"
#include "core/common/text.hpp"
#include "core/documents/pdf_module.hpp"

namespace corvane {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr size_t kAttachmentChars = 200000;
// 256 MiB, given to run_process as the output limit for both readers.
constexpr size_t kMaxTextBytes = 256u << 20;
// Must differ from 0 and from the 3 that stands for failed input or output in the child.
constexpr int kExtractorRefused = 2;  // the extractor's exit code when it names why it cannot read

// The extractor itself, run inside the child. A failure the extractor reports gives its reason.
struct Extracted {
    bool ok = false;
    std::string text;  // the text, or the reason it could not be read
};

Extracted pdf_text_here(const std::string& bytes) {
    Extracted out;
    try {
        // The symbol comes untyped, so the cast must match the signature the module exports;
        // calling it gives the module's function table.
        const auto* pdf = reinterpret_cast<pdf_module::Entry>(
            module_symbol("libcorvane_pdf.so", pdf_module::kEntry, "The PDF reader"))();
        out.ok = pdf->text(bytes, out.text);
    } catch (const Error& e) {
        // An Error while loading becomes a refusal, so its text reaches the parent with
        // kExtractorRefused instead of ending the child without a reason.
        return {false, e.what()};
    }
    // The module hands over bytes not checked for UTF-8.
    if (out.ok) out.text = utf8_lossy(out.text);
    return out;
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // A write to a pipe may take only part of the bytes; what was taken is cut off and the
        // rest is tried again.
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

}  // namespace

int run_pdf_extractor_mode() {
    std::string bytes;
    char buf[65536];
    // Reads until end of input, so the child starts work only after the parent has closed its end
    // of the pipe.
    for (;;) {
        ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return 3;
        }
        if (n == 0) break;
        bytes.append(buf, static_cast<size_t>(n));
    }
    Extracted result = pdf_text_here(bytes);
    // A reason goes to standard output just like the text; only the exit code tells the parent
    // which of the two it got.
    if (!write_all(STDOUT_FILENO, result.text)) return 3;
    return result.ok ? 0 : kExtractorRefused;
}

asio::awaitable<std::string> read_pdf_text(std::string bytes, std::string label) {
    RunOptions options;
    std::error_code ec;
    // With an error code given, a failed lookup does not throw; the link itself is then used as
    // the program's path.
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    options.argv = {ec ? std::string("/proc/self/exe") : self.string(), std::string(kPdfExtractorFlag)};
    options.input = std::move(bytes);
    options.max_output = kMaxTextBytes;
    options.timeout = kPdfReadTime;
    options.end_group_at_exit = true;
    // Stays empty when run_process throws, which is why the checks below test it first.
    std::optional<RunResult> run;
    try {
        run = co_await run_process(std::move(options));
    } catch (const std::exception&) {
        // The extractor could not be started: like a breakdown, the reason is not the person's business.
    }
    if (run && !run->timed_out && run->status.code == 0) co_return utf8_lossy(run->out);
    if (run && !run->timed_out && run->status.code == kExtractorRefused)
        throw Error(fmt::format("{} could not be read as a PDF ({})", label, utf8_lossy(run->out)));
    // What is left here is a child that did not start, ran out of time, died or gave another exit
    // code; none of them has a reason to quote.
    throw Error(fmt::format("{} could not be read as a PDF", label));
}

namespace {

// "60 seconds", or "250 ms" for a limit that is no whole number of seconds.
std::string limit_text(std::chrono::milliseconds limit) {
    // 60000 gives "60 seconds", 1500 gives "1500 ms".
    if (limit.count() % 1000 == 0) return fmt::format("{} seconds", limit.count() / 1000);
    return fmt::format("{} ms", limit.count());
}

}  // namespace

asio::awaitable<std::string> pdftotext_text(fs::path path, std::chrono::milliseconds limit) {
    RunOptions options;
    // The final "-" makes pdftotext print to standard output instead of writing a file beside the
    // PDF.
    options.argv = {"pdftotext", "-layout", path.string(), "-"};
    options.max_output = kMaxTextBytes;
    options.timeout = limit;
    options.end_group_at_exit = true;
    // Unlike in read_pdf_text, a failure to start is not caught, so the caller sees the system's
    // text.
    const RunResult run = co_await run_process(std::move(options));
    // Tested before the status, so that a stopped run is reported by its limit and not by the way
    // it ended.
    if (run.timed_out)
        throw Error(fmt::format("pdftotext did not finish within {}, so it was stopped", limit_text(limit)));
    if (run.status.code == 0) co_return utf8_lossy(run.out);
    const std::string ended = run.status.signal != 0 ? fmt::format("signal {}", run.status.signal)
                                                     : fmt::format("exit {}", run.status.code);
    throw Error(fmt::format("pdftotext could not read {} ({})", utf8_lossy(path.filename().string()), ended));
}

namespace {

// Runs `work` to its end on an io_context of this thread's own.
template <class T>
T run_here(asio::awaitable<T> work) {
    // run() returns once the coroutine has finished, so the future is ready by then; get() gives
    // its result or throws again what it threw. The calling thread is blocked throughout.
    asio::io_context io;
    auto done = asio::co_spawn(io, std::move(work), asio::use_future);
    io.run();
    return done.get();
}

std::string attachment_form(std::string_view name, std::string_view text) {
    // Trimmed before the cut, so that surrounding white space does not use up the limit.
    std::string_view kept = utf8_prefix(trim_whitespace(text), kAttachmentChars);
    if (kept.empty()) return fmt::format("[Attached PDF: {}. It has no text to read (probably scanned pages).]", name);
    return fmt::format("[Attached PDF: {}]\n```\n{}\n```", name, kept);
}

}  // namespace

std::string extract_pdf_text(std::string_view bytes, std::string_view label) {
    return run_here(read_pdf_text(std::string(bytes), std::string(label)));
}

asio::awaitable<std::string> pdf_attachment_text(std::string name, std::string data) {
    std::string text;
    // Data that is not base64 leaves the text empty and ends in the same sentence as a PDF without
    // text.
    if (auto bytes = base64_decode(data)) {
        try {
            // The name is copied, not moved, because attachment_form needs it afterwards.
            text = co_await read_pdf_text(std::move(*bytes), name);
        } catch (const Error&) {
            text.clear();  // a document that does not read counts as one without text
        }
    }
    co_return attachment_form(name, text);
}

}  // namespace corvane
