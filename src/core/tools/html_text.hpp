// Plain text from HTML, as the web tools give pages to a model: tags dropped (script, style,
// noscript and svg elements with their content), block ends turned into line breaks and table cells
// into tabs, six common entities decoded, white space collapsed. Never fails; pure.
#pragma once
#include <string>
#include <string_view>

namespace corvane {

std::string html_to_text(std::string_view html);

}  // namespace corvane
