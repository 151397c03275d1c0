/*
 * Thin wrappers over dlopen and dlsym that return null on failure and pass the dlerror text to the
 * caller.
 */
#include "utils/shared_library.hpp"

#include <dlfcn.h>

namespace nimbrel_endpoint_cli::utils {

namespace {

std::string last_error(const char* fallback) {
    const char* text = ::dlerror();
    return text != nullptr ? std::string(text) : std::string(fallback);
}

}  // namespace

void* open_library(const char* soname, std::string& error) {
    void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) error = last_error("cannot open the library");
    return handle;
}

void* library_symbol(void* library, const char* name, std::string& error) {
    ::dlerror();
    // The dlerror call above clears any older message, so a failed lookup reports its own reason.
    void* address = ::dlsym(library, name);
    if (address == nullptr) error = last_error("symbol not found");
    return address;
}

}  // namespace nimbrel_endpoint_cli::utils
