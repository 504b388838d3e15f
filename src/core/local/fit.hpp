// How a model of a given size would run on this computer: the fit label, the mixture test by
// name, and the catalogue model recommended here. Pure rules over the Hardware record.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/local/catalog.hpp"
#include "core/local/hardware.hpp"

namespace corvane {

// "gpu", "moe", "split", "ram" or "tight".
const char* fit_label(uint64_t size_bytes, bool mixture, const Hardware& hardware);

// Whether the name marks a mixture model ("moe", "mixtral", ..., or an active-parameter mark
// such as "a3b").
bool moe_by_name(std::string_view name);

// The id of the recommended row among `rows` (the visible ones, in catalogue order), or none.
std::optional<std::string> best_catalog_id(const std::vector<CatalogModel>& rows, const Hardware& hardware);

}  // namespace corvane
