// Settings records that several tests start from.
#pragma once
#include "core/config/records.hpp"

namespace corvane::test {

// The provider of the first configuration: the Ollama server on this computer.
inline ProviderConfig local_ollama_provider() {
    ProviderConfig p;
    p.kind = ProviderKind::ollama;
    p.base_url = "http://127.0.0.1:11434";
    p.locality = Locality::local;
    return p;
}

}  // namespace corvane::test
