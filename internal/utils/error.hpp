#pragma once

#include <memory>
#include <string>
#include <utility>
#include <variant>

#include <boost/system/error_code.hpp>

namespace vesk {

// A failure as a value. An error that adds context keeps its cause, so the whole chain can
// be shown ("context: cause") and a caller can still look at the original failure.
class [[nodiscard]] Error {
public:
    explicit Error(std::string text) : text(std::move(text)) {}

    // "context: <cause message>", keeping the cause.
    static Error Wrap(std::string context, Error cause);
    // "context: <system message>".
    static Error FromCode(std::string context, const boost::system::error_code& code);

    // The whole chain, outermost first.
    std::string Message() const;
    // The wrapped error, or nullptr for a root error.
    const Error* Cause() const { return cause.get(); }

private:
    std::string text;
    std::shared_ptr<const Error> cause;
};

// Either a T or an Error. Spelled like std::expected so it can become one later.
template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : data(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : data(std::in_place_index<1>, std::move(error)) {}

    bool has_value() const { return data.index() == 0; }
    explicit operator bool() const { return has_value(); }

    T& value() & { return std::get<0>(data); }
    const T& value() const& { return std::get<0>(data); }
    T&& value() && { return std::get<0>(std::move(data)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const Error& error() const& { return std::get<1>(data); }
    Error&& error() && { return std::get<1>(std::move(data)); }

private:
    std::variant<T, Error> data;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : failure(std::make_shared<Error>(std::move(error))) {}

    bool has_value() const { return !failure; }
    explicit operator bool() const { return has_value(); }
    void value() const {}

    const Error& error() const& { return *failure; }
    Error error() && { return std::move(*failure); }

private:
    std::shared_ptr<Error> failure;
};

// The successful Result<void>.
inline Result<void> Ok() { return {}; }

}  // namespace vesk

#include <fmt/format.h>

// Errors format as their whole message chain.
template <>
struct fmt::formatter<vesk::Error> : fmt::formatter<std::string_view> {
    template <class Context>
    auto format(const vesk::Error& error, Context& ctx) const {
        return fmt::formatter<std::string_view>::format(error.Message(), ctx);
    }
};
