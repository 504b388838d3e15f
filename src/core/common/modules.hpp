// Modules: shared objects beside the program that hold the code of a heavy library a node needs
// only now and then (the MIME reader, the PDF reader, the desktop tools), so that a node at rest
// never maps that library and everything it pulls in. Each is loaded on its first use and stays
// loaded until the process ends.
#pragma once
#include <filesystem>
#include <string>

namespace corvane {

// The folder of the running program (the folder of /proc/self/exe; "." when it cannot be read).
std::filesystem::path program_folder();

// The address of `symbol` in the module `file_name` of the program's folder, loading the module
// when it is not loaded yet. Throws Error "<what> could not be loaded: <the loader's text>" when the
// module, a library it needs or the symbol is missing. Safe on any thread; a caller keeps the
// answer (the module is never unloaded).
void* module_symbol(const std::string& file_name, const char* symbol, const std::string& what);

}  // namespace corvane
