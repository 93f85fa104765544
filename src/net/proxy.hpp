#pragma once
// Proxy choice from the environment, shared by REST and the gateway's dial so both choose alike.
//
// HTTPS_PROXY (or https_proxy when that is empty) serves https URLs, HTTP_PROXY (or http_proxy)
// serves http URLs. NO_PROXY (or no_proxy) lists hosts reached directly, comma-separated: "*"
// (every host), "example.com" (the host and its subdomains), ".example.com" (subdomains only),
// "*.example.com" (the same), an IP address, a CIDR range, and any of these names with ":port".
// localhost and loopback addresses are always reached directly.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pingbot::net {

class ProxySettings {
  public:
    ProxySettings() = default;
    ProxySettings(std::string httpsProxy, std::string httpProxy, std::string noProxy);

    // From named variables; `lookup` gives a variable's value or none. The upper-case name is
    // asked first, the lower-case one when that is empty.
    [[nodiscard]] static ProxySettings fromVariables(
        const std::function<std::optional<std::string>(const std::string&)>& lookup);
    // From the process environment, as it is now.
    [[nodiscard]] static ProxySettings fromEnvironment();

    // The proxy URL for reaching `url` (http or https only), "" for a direct connection. The
    // address is given as configured, except that one without a scheme gets "http://".
    [[nodiscard]] std::string proxyFor(std::string_view url) const;

  private:
    struct Exemption {
        enum class Form { everyHost, name, address, range } form = Form::name;
        std::string name;                // lower case; starts with "." for "subdomains only"
        bool matchesBareName = false;    // "example.com" also matches "example.com" itself
        unsigned char address[16] = {};  // IPv4 mapped into IPv6 form
        int prefixBits = 128;
        std::string port;  // empty: any port
    };

    [[nodiscard]] bool exempt(const std::string& host, const std::string& port) const;
    [[nodiscard]] static std::optional<Exemption> parseExemption(std::string_view entry);

    std::string httpsProxy_;
    std::string httpProxy_;
    std::vector<Exemption> exemptions_;
};

// The proxy URL for reaching `url` ("" for a direct connection), from the process environment
// read once, at the first call. ws and wss URLs are passed in their http and https forms.
[[nodiscard]] std::string proxyForUrl(std::string_view url);

}  // namespace pingbot::net
