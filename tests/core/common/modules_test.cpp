// Loading a module beside the program: the entry of one that is there, and an error that names what
// could not be loaded and the loader's reason.
#include <gtest/gtest.h>

#include "core/common/modules.hpp"
#include "core/connectors/mime_module.hpp"
#include "support/error_of.hpp"

namespace corvane::test {
namespace {

TEST(Modules, AModuleBesideTheProgramGivesItsEntry) {
    EXPECT_EQ(program_folder(), std::filesystem::path(CORVANE_BINARY_DIR));
    void* entry = module_symbol("libcorvane_mime.so", mime_module::kEntry, "The e-mail module");
    ASSERT_NE(entry, nullptr);
    EXPECT_NE(reinterpret_cast<mime_module::Entry>(entry)()->read_header, nullptr);
}

TEST(Modules, WhatCannotBeLoadedIsNamedWithTheLoadersReason) {
    struct Case {
        const char* file;
        const char* symbol;
        std::string expected;
    };
    const std::string folder = program_folder().string();
    const Case cases[] = {
        {"libcorvane_none.so", "entry",
         "The e-mail module could not be loaded: " + folder +
             "/libcorvane_none.so: cannot open shared object file: No such file or directory"},
        {"libcorvane_mime.so", "no_such_entry",
         "The e-mail module could not be loaded: " + folder + "/libcorvane_mime.so: undefined symbol: no_such_entry"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(error_of([&] { module_symbol(c.file, c.symbol, "The e-mail module"); }), c.expected) << c.file;
}

}  // namespace
}  // namespace corvane::test
