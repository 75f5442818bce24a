#include "internal/utils/error.hpp"

namespace vesk {

Error Error::Wrap(std::string context, Error cause) {
    Error wrapped(std::move(context));
    wrapped.cause = std::make_shared<const Error>(std::move(cause));
    return wrapped;
}

Error Error::FromCode(std::string context, const boost::system::error_code& code) {
    // System messages come capitalised ("Connection refused"); ours are lower case throughout.
    std::string message = code.message();
    if (!message.empty() && message[0] >= 'A' && message[0] <= 'Z') {
        message[0] = static_cast<char>(message[0] - 'A' + 'a');
    }
    return Wrap(std::move(context), Error(std::move(message)));
}

std::string Error::Message() const {
    std::string message = text;
    for (const Error* next = cause.get(); next != nullptr; next = next->cause.get()) {
        if (!message.empty()) {
            message += ": ";
        }
        message += next->text;
    }
    return message;
}

}  // namespace vesk
