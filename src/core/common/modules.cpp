#include "core/common/modules.hpp"

#include <dlfcn.h>

#include <mutex>

#include "core/common/error.hpp"

namespace corvane {

std::filesystem::path program_folder() {
    std::error_code ec;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path(".") : program.parent_path();
}

void* module_symbol(const std::string& file_name, const char* symbol, const std::string& what) {
    // dlerror's text belongs to the thread, but dlopen and dlsym of two threads may still interleave
    // their texts through a library's constructors; one loading at a time keeps each text its own.
    static std::mutex loading;
    const std::lock_guard lock(loading);
    const std::filesystem::path path = program_folder() / file_name;
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* text = dlerror();
        throw Error(what + " could not be loaded: " + (text ? text : path.string()));
    }
    dlerror();
    void* address = dlsym(handle, symbol);
    if (!address) {
        const char* text = dlerror();
        throw Error(what + " could not be loaded: " + (text ? text : std::string(symbol) + " is missing"));
    }
    return address;
}

}  // namespace corvane
