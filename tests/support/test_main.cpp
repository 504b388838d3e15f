// The test program's entry. Like the program itself, it doubles as the PDF text extractor when
// started in that mode, so that the documents module can run its extractor child from the tests.
#include <gtest/gtest.h>

#include "core/documents/pdf.hpp"
#include "support/captured_log.hpp"

int main(int argc, char** argv) {
    if (argc >= 2 && argv[1] == corvane::kPdfExtractorFlag) return corvane::run_pdf_extractor_mode();
    ::testing::InitGoogleTest(&argc, argv);
    // Before any test, and so before any thread that logs (support/captured_log.hpp).
    corvane::test::install_test_logger();
    return RUN_ALL_TESTS();
}
