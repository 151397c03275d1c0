// Libraries opened when they are first needed.
//
// libcurl and libarchive pull in some thirty further libraries; loading and
// relocating them at every start is most of the program's start-up time,
// while a collect run that prints its envelope uses neither. Their callers
// open them through here on first use instead (dlopen), and take each
// function they call from them.
#pragma once

#include <string>

namespace nimbrel_endpoint_cli::utils {

// Opens the library `soname` (its handle stays open for the life of the
// process; opening it again gives the same handle). Null, with the reason in
// `error`, when it cannot be opened.
void* open_library(const char* soname, std::string& error);

// The address of `name` in `library`; null, with the reason in `error`, when
// the library has no such symbol.
void* library_symbol(void* library, const char* name, std::string& error);

// library_symbol into a function pointer of the declared type.
template <class Function>
bool bind_symbol(void* library, const char* name, Function*& out, std::string& error) {
    out = reinterpret_cast<Function*>(library_symbol(library, name, error));
    return out != nullptr;
}

// Opens a library and binds its functions one call after the other:
//
//   SymbolBinder bind("libz.so.1");
//   bind("inflate", api.inflate)("inflateEnd", api.inflate_end);
//   if (!bind.ok()) ... bind.error() ...
//
// After the first failure (the library, or one symbol) nothing more is bound.
class SymbolBinder {
public:
    explicit SymbolBinder(const char* soname) : library_(open_library(soname, error_)) {}
    template <class Function>
    SymbolBinder& operator()(const char* name, Function*& out) {
        ok_ = ok_ && library_ != nullptr && bind_symbol(library_, name, out, error_);
        return *this;
    }
    bool ok() const { return ok_ && library_ != nullptr; }
    const std::string& error() const { return error_; }

private:
    std::string error_;
    void* library_;
    bool ok_ = true;
};

}  // namespace nimbrel_endpoint_cli::utils
