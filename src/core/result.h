// Errors as values: an Error carries its text and, when it wraps another
// error, that inner error. Result<T> is a value or an Error.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace relaisd {

struct Error {
    std::string text;
    std::shared_ptr<const Error> inner;  // set when this error wraps another
};

// "prefix: inner" with the inner error kept, as the German messages ending
// in "%w" are built.
inline Error wrapError(std::string_view prefix, Error inner) {
    Error outer{std::string(prefix) + inner.text, nullptr};
    outer.inner = std::make_shared<const Error>(std::move(inner));
    return outer;
}

inline Error makeError(std::string text) { return Error{std::move(text), nullptr}; }

template <class T>
class Result {
public:
    Result(T value) : data_(std::move(value)) {}          // NOLINT: implicit by design
    Result(Error error) : data_(std::move(error)) {}      // NOLINT: implicit by design

    bool ok() const { return data_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(data_); }
    const T& value() const& { return std::get<0>(data_); }
    T&& value() && { return std::get<0>(std::move(data_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const Error& error() const { return std::get<1>(data_); }

private:
    std::variant<T, Error> data_;
};

template <>
class Result<void> {
public:
    Result() = default;
    Result(Error error) : error_(std::move(error)) {}     // NOLINT: implicit by design

    bool ok() const { return !error_.has_value(); }
    explicit operator bool() const { return ok(); }
    const Error& error() const { return *error_; }

private:
    std::optional<Error> error_;
};

using Status = Result<void>;

}  // namespace relaisd
