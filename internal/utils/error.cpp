/*
 * Builds chained errors: Wrap hangs the cause under a new context, FromCode makes the lower-cased
 * system message the cause, and Message joins the texts outermost first with ": ".
 */
#include "internal/utils/error.hpp"

#include "internal/utils/strings.hpp"

namespace vesk {

Error Error::Wrap(std::string context, Error cause) {
    Error wrapped(std::move(context));
    wrapped.cause = std::make_shared<const Error>(std::move(cause));
    return wrapped;
}

Error Error::FromCode(std::string context, const boost::system::error_code& code) {
    // System messages come capitalised ("Connection refused"); ours are lower case throughout.
    return Wrap(std::move(context), Error(utils::LowerFirst(code.message())));
}

std::string Error::Message() const {
    std::string message = text;
    for (const Error* next = cause.get(); next != nullptr; next = next->cause.get()) {
        // An empty text adds no separator, so Wrap("", Error("x")) yields "x".
        if (!message.empty()) {
            message += ": ";
        }
        message += next->text;
    }
    return message;
}

}  // namespace vesk
