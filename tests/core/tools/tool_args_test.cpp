#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/tools/tool_args.hpp"
#include "support/error_of.hpp"

namespace corvane {
namespace {

using nlohmann::json;

// A coordinate is read or the call refused: one that cannot be read must not move the pointer to 0.
TEST(ToolArgs, CoordinateReadsPlainNumbersAndRefusesTheRest) {
    const std::pair<json, double> read[] = {{512, 512},         {512.0, 512},     {-3.5, -3.5},  {"512", 512},
                                            {"+512", 512},      {"-7.25", -7.25}, {"1e2", 100}, {".5", 0.5}};
    for (const auto& [value, want] : read) EXPECT_EQ(arg_coordinate(json{{"x", value}}, "x"), want) << value.dump();
    EXPECT_EQ(arg_coordinate(json::object(), "x"), 0);

    const json refused[] = {json::array({512}), "0x200", " 300", "512 ", "", "+-5", "inf", "nan", "1e400", "12px",
                            nullptr,            true,    json::object()};
    for (const json& value : refused)
        EXPECT_EQ(test::error_of([&] { arg_coordinate(json{{"y", value}}, "y"); }),
                  "the argument y is not a number: " + value.dump())
            << value.dump();
}

}  // namespace
}  // namespace corvane
