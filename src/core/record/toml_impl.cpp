// The TOML reader's implementation, compiled once for the whole program.
#define TOML_IMPLEMENTATION
#include <toml++/toml.h>
