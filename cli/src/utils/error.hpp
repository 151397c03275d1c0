// Error values with a chain of causes, and Result<T>.
//
// An Error is one message plus an optional cause (itself an Error). display()
// gives the outermost message alone (what a log event's `error` field holds);
// chain() joins every message, outermost first, with ": " (what the final
// "error: " line prints). No exception crosses a module boundary: functions
// that can fail return Result<T>.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace nimbrel_endpoint_cli {

class Error {
public:
    Error() = default;
    explicit Error(std::string message) : message_(std::move(message)) {}
    Error(std::string message, Error cause)
        : message_(std::move(message)), cause_(std::make_shared<Error>(std::move(cause))) {}

    // The outermost message, without causes.
    const std::string& display() const { return message_; }
    // Every message, outermost first, joined by ": ".
    std::string chain() const {
        std::string out = message_;
        for (const Error* c = cause_.get(); c != nullptr; c = c->cause_.get()) {
            out += ": ";
            out += c->message_;
        }
        return out;
    }
    const Error* cause() const { return cause_.get(); }
    // Wraps this error as the cause of a new outer message.
    Error context(std::string outer) const& { return Error(std::move(outer), *this); }
    Error context(std::string outer) && { return Error(std::move(outer), std::move(*this)); }

private:
    std::string message_;
    std::shared_ptr<const Error> cause_;
};

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &std::get<0>(v_); }
    const T* operator->() const { return &std::get<0>(v_); }
    T& operator*() & { return std::get<0>(v_); }
    const T& operator*() const& { return std::get<0>(v_); }
    const Error& error() const& { return std::get<1>(v_); }
    Error&& error() && { return std::get<1>(std::move(v_)); }

private:
    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : err_(std::move(error)) {}  // NOLINT

    bool ok() const { return !err_.has_value(); }
    explicit operator bool() const { return ok(); }
    const Error& error() const& { return *err_; }
    Error&& error() && { return std::move(*err_); }

private:
    std::optional<Error> err_;
};

using Status = Result<void>;

inline Status ok_status() { return {}; }

}  // namespace nimbrel_endpoint_cli
