// The chat store's row records as the record codec sees them, for the field tables of other areas
// that carry rows (the records peers exchange). Their field tables are in store_records.cpp. Include
// it only from a .cpp file that describes records.
#pragma once
#include "core/record/record_codec.hpp"
#include "core/store/store_records.hpp"

namespace corvane::rec {

CVN_RECORD_EXTERN(SessionRow)
CVN_RECORD_EXTERN(MessageRow)
CVN_RECORD_EXTERN(SessionDigest)

}  // namespace corvane::rec
