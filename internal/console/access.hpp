#pragma once

#include <string>
#include <string_view>

// Who may use the console: agents by password, pages by where they were loaded from.
namespace vesk::console {

// True when the password an agent sent is the console's. The time taken does not depend
// on where the two texts differ, nor on their lengths.
bool PasswordMatches(std::string_view given, std::string_view expected);

// Decides which pages may open the page WebSocket. Any web site the user visits could open
// a WebSocket to the console (browsers do not apply the same-origin rule to them) and run
// commands, so the request's Origin must be the console's own page: "http://" and the
// request's Host. And a site that re-points its own name at 127.0.0.1 (DNS rebinding) would
// be "same-origin" under its name, so the Host must be a name of the listening address:
// for loopback "127.0.0.1", "localhost" or "[::1]"; for a specific address that address;
// for a wildcard address any host.
class PageAccess {
public:
    PageAccess(std::string listenAddress, unsigned short port);

    // host and origin: the request's Host and Origin headers, empty when absent.
    bool Allows(std::string_view host, std::string_view origin) const;

private:
    bool hostAllowed(std::string_view host) const;

    std::string listenHost;  // bracketed for IPv6
    std::string port;
    bool loopback = false;
    bool wildcard = false;
};

}  // namespace vesk::console
