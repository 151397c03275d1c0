// Error values with a chain of causes, and Result<T, E>.
//
// An Error is one message plus an optional cause (itself an Error) and, when
// it comes from a system call, that call's errno. display() gives the
// outermost message alone (what a log event's `error` field holds); chain()
// joins every message, outermost first, with ": " (what the final "error: "
// line prints). No exception crosses a module boundary: functions that can
// fail return Result<T> (or Result<T, E> with an error type of their own,
// such as ProcessError or OsqueryError, where callers branch on its kind).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace nimbrel_endpoint_cli {

class Error {
public:
    Error() = default;
    explicit Error(std::string message) : message_(std::move(message)) {}
    Error(std::string message, Error cause)
        : message_(std::move(message)), cause_(std::make_shared<Error>(std::move(cause))) {}

    // An error of a system call: the message and the errno it failed with.
    static Error os(std::string message, int os_errno) {
        Error e(std::move(message));
        e.os_errno_ = os_errno;
        return e;
    }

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
    // The errno of this error or, failing that, of the nearest cause that has
    // one.
    std::optional<int> os_errno() const {
        for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
            if (e->os_errno_) return e->os_errno_;
        }
        return std::nullopt;
    }
    // Wraps this error as the cause of a new outer message.
    Error context(std::string outer) const& { return Error(std::move(outer), *this); }
    Error context(std::string outer) && { return Error(std::move(outer), std::move(*this)); }

private:
    std::string message_;
    std::shared_ptr<const Error> cause_;
    std::optional<int> os_errno_;
};

// A value or an error. Both convert implicitly, so a function returns either
// as it stands; T and E must be different types.
template <class T, class E = Error>
class [[nodiscard]] Result {
    static_assert(!std::is_same_v<std::decay_t<T>, std::decay_t<E>>, "a Result's value and error types differ");

public:
    using value_type = T;
    using error_type = E;

    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
    Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &std::get<0>(v_); }
    const T* operator->() const { return &std::get<0>(v_); }
    T& operator*() & { return std::get<0>(v_); }
    const T& operator*() const& { return std::get<0>(v_); }
    T&& operator*() && { return std::get<0>(std::move(v_)); }
    const E& error() const& { return std::get<1>(v_); }
    E&& error() && { return std::get<1>(std::move(v_)); }

    template <class U>
    T value_or(U&& fallback) const& {
        return ok() ? value() : static_cast<T>(std::forward<U>(fallback));
    }
    template <class U>
    T value_or(U&& fallback) && {
        return ok() ? std::move(value()) : static_cast<T>(std::forward<U>(fallback));
    }

private:
    std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
public:
    using value_type = void;
    using error_type = E;

    Result() = default;
    Result(E error) : err_(std::move(error)) {}  // NOLINT

    bool ok() const { return !err_.has_value(); }
    explicit operator bool() const { return ok(); }
    const E& error() const& { return *err_; }
    E&& error() && { return std::move(*err_); }

private:
    std::optional<E> err_;
};

using Status = Result<void>;

inline Status ok_status() { return {}; }

}  // namespace nimbrel_endpoint_cli
