// The built-in catalogue of downloadable text models: sixteen fixed rows, the last eight hidden
// (no longer offered, still found by id and by file name), and the public model hub's address
// that their download addresses begin with.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

struct CatalogModel {
    std::string id;
    std::string name;
    std::string blurb;
    std::string file;  // the file name in the models folder
    std::string url;   // the download address
    std::string repo;  // the maker's repository, owner/name
    std::string license;
    std::string picture_url;  // the picture part's download address; empty when there is none
    uint64_t size_bytes = 0;
    float params_b = 0;
    uint32_t layers = 0;
    uint32_t ctx = 8192;
    float active_b = 0;  // billions working on each word, for a mixture model; else 0
    bool hidden = false;
};

// The public model hub's base address without a trailing "/": MG_HUB_URL when set, else the
// real hub.
std::string model_hub_address();

// All sixteen rows in catalogue order, hidden ones included.
std::vector<CatalogModel> model_catalog();

// The rows that are not hidden, in order.
std::vector<CatalogModel> visible_catalog();

// Lookups over every row, hidden ones included, comparing texts exactly.
std::optional<CatalogModel> catalog_row_by_id(std::string_view id);
std::optional<CatalogModel> catalog_row_by_file(std::string_view file);

}  // namespace corvane
