/*
 * Picks the proxy address for a URL, or an empty string for a direct connection. Construction
 * turns the comma-separated exemption list into parsed entries once, and proxyFor then splits
 * scheme, host and port out of the URL and holds them against those entries. Addresses of both
 * families are compared in one 16-byte form, so a single prefix comparison serves IPv4, IPv6 and
 * ranges. Names and schemes are lowered before they are compared. proxyForUrl keeps one
 * process-wide set of settings for its callers.
 */
#include "net/proxy.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/text.hpp"

namespace pingbot::net {

namespace {

// Lowers ASCII letters only, whatever the locale; other bytes pass unchanged.
std::string lowerCase(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    });
    return out;
}

bool allDigits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// An IPv4 or IPv6 literal in 16-byte form (IPv4 mapped as ::ffff:a.b.c.d); a zone is ignored.
bool parseAddress(std::string_view text, unsigned char (&out)[16]) {
    // inet_pton needs a terminated string, hence the copy. "fe80::1%eth0" is read as "fe80::1".
    std::string literal(text.substr(0, text.find('%')));
    in_addr v4{};
    if (::inet_pton(AF_INET, literal.c_str(), &v4) == 1) {
        std::memset(out, 0, 10);
        out[10] = out[11] = 0xFF;
        std::memcpy(out + 12, &v4, 4);
        return true;
    }
    in6_addr v6{};
    if (::inet_pton(AF_INET6, literal.c_str(), &v6) == 1) {
        std::memcpy(out, &v6, 16);
        return true;
    }
    return false;
}

bool isMappedV4(const unsigned char (&a)[16]) {
    static const unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    return std::memcmp(a, prefix, 12) == 0;
}

bool isLoopback(const unsigned char (&a)[16]) {
    if (isMappedV4(a)) return a[12] == 127;
    static const unsigned char one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::memcmp(a, one, 16) == 0;
}

bool samePrefix(const unsigned char (&a)[16], const unsigned char (&b)[16], int bits) {
    int whole = bits / 8;
    if (std::memcmp(a, b, static_cast<size_t>(whole)) != 0) return false;
    int rest = bits % 8;
    // Also keeps a 128-bit comparison from reading a[16], one past the end.
    if (rest == 0) return true;
    unsigned mask = (0xFFu << (8 - rest)) & 0xFFu;
    return (a[whole] & mask) == (b[whole] & mask);
}

// Host (lower case, without brackets) and port of a "host", "host:port", "[v6]" or "[v6]:port".
struct HostPort {
    std::string host;
    std::string port;
};

HostPort splitHostPort(std::string_view authority) {
    if (!authority.empty() && authority.front() == '[') {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return {lowerCase(authority), ""};
        std::string_view rest = authority.substr(close + 1);
        std::string port =
            (rest.size() > 1 && rest.front() == ':') ? std::string(rest.substr(1)) : "";
        return {lowerCase(authority.substr(1, close - 1)), port};
    }
    auto colon = authority.rfind(':');
    // Exactly one colon separates a port. Several mean a bare IPv6 literal such as "::1", which is
    // kept whole as the host.
    if (colon != std::string_view::npos && authority.find(':') == colon) {
        return {lowerCase(authority.substr(0, colon)), std::string(authority.substr(colon + 1))};
    }
    return {lowerCase(authority), ""};
}

std::string withScheme(const std::string& proxy) {
    if (proxy.empty() || proxy.find("://") != std::string::npos) return proxy;
    return "http://" + proxy;
}

}  // namespace

ProxySettings::ProxySettings(std::string httpsProxy, std::string httpProxy, std::string noProxy)
    : httpsProxy_(std::move(httpsProxy)), httpProxy_(std::move(httpProxy)) {
    std::string_view list = noProxy;
    while (!list.empty()) {
        // Without a comma find gives npos, so the rest of the list is the last entry and the loop
        // then ends.
        auto comma = list.find(',');
        std::string_view entry = base::trimmed(list.substr(0, comma));
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        if (entry.empty()) continue;
        // An entry that cannot be parsed is left out; the others still count.
        if (auto exemption = parseExemption(entry)) exemptions_.push_back(std::move(*exemption));
    }
}

ProxySettings ProxySettings::fromVariables(
    const std::function<std::optional<std::string>(const std::string&)>& lookup) {
    auto either = [&](const std::string& upper, const std::string& lower) {
        auto value = lookup(upper);
        if (!value || value->empty()) value = lookup(lower);
        return value.value_or("");
    };
    return ProxySettings(either("HTTPS_PROXY", "https_proxy"), either("HTTP_PROXY", "http_proxy"),
                         either("NO_PROXY", "no_proxy"));
}

ProxySettings ProxySettings::fromEnvironment() {
    return fromVariables([](const std::string& name) -> std::optional<std::string> {
        // Copied at once, since a later change to the environment may invalidate the pointer.
        const char* value = std::getenv(name.c_str());
        if (value == nullptr) return std::nullopt;
        return std::string(value);
    });
}

std::optional<ProxySettings::Exemption> ProxySettings::parseExemption(std::string_view entry) {
    Exemption exemption;
    if (entry == "*") {
        exemption.form = Exemption::Form::everyHost;
        return exemption;
    }
    if (auto slash = entry.find('/'); slash != std::string_view::npos) {
        std::string_view bits = entry.substr(slash + 1);
        if (!parseAddress(entry.substr(0, slash), exemption.address) || !allDigits(bits) ||
            bits.size() > 3) {
            return std::nullopt;
        }
        int prefix = std::atoi(std::string(bits).c_str());
        int limit = isMappedV4(exemption.address) ? 32 : 128;
        if (prefix > limit) return std::nullopt;
        exemption.form = Exemption::Form::range;
        exemption.prefixBits = prefix + (limit == 32 ? 96 : 0);
        return exemption;
    }
    HostPort parts = splitHostPort(entry);
    if (!parts.port.empty() && !allDigits(parts.port)) return std::nullopt;
    exemption.port = parts.port;
    if (parts.host.empty()) return std::nullopt;
    // prefixBits keeps its default of 128, so a single address has to match in full.
    if (parseAddress(parts.host, exemption.address)) {
        exemption.form = Exemption::Form::address;
        return exemption;
    }
    std::string name = parts.host;
    // "*.example.com" becomes ".example.com" and, having its dot already, does not match the bare
    // name. "example.com" gets the dot below and matches both.
    if (name.starts_with("*.")) name.erase(0, 1);
    if (name.front() != '.') {
        exemption.matchesBareName = true;
        name.insert(0, ".");
    }
    exemption.form = Exemption::Form::name;
    exemption.name = std::move(name);
    return exemption;
}

bool ProxySettings::exempt(const std::string& host, const std::string& port) const {
    unsigned char address[16] = {};
    bool isAddress = parseAddress(host, address);
    for (const Exemption& e : exemptions_) {
        if (e.form == Exemption::Form::everyHost) return true;
        if (!e.port.empty() && e.port != port) continue;
        switch (e.form) {
            case Exemption::Form::address:
            case Exemption::Form::range:
                if (isAddress && samePrefix(address, e.address, e.prefixBits)) return true;
                break;
            case Exemption::Form::name:
                // The leading dot keeps "notexample.com" from matching "example.com"; the bare
                // name is compared with the dot cut off.
                if (host.ends_with(e.name) ||
                    (e.matchesBareName && host == std::string_view(e.name).substr(1))) {
                    return true;
                }
                break;
            case Exemption::Form::everyHost:
                break;
        }
    }
    return false;
}

std::string ProxySettings::proxyFor(std::string_view url) const {
    auto schemeEnd = url.find("://");
    if (schemeEnd == std::string_view::npos) return {};
    std::string scheme = lowerCase(url.substr(0, schemeEnd));
    const std::string* proxy = scheme == "https"  ? &httpsProxy_
                               : scheme == "http" ? &httpProxy_
                                                  : nullptr;
    if (proxy == nullptr || proxy->empty()) return {};

    std::string_view authority = url.substr(schemeEnd + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    // User information ends at the last "@", so one inside a password does not cut the host short.
    if (auto at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    HostPort target = splitHostPort(authority);
    if (target.host.empty()) return {};
    if (target.port.empty()) target.port = scheme == "https" ? "443" : "80";

    unsigned char address[16] = {};
    // Tested ahead of the exemptions, so it holds with an empty list as well.
    if (target.host == "localhost" || (parseAddress(target.host, address) && isLoopback(address)))
        return {};
    if (exempt(target.host, target.port)) return {};
    return withScheme(*proxy);
}

std::string proxyForUrl(std::string_view url) {
    // Initialised by one thread while other first callers wait; afterwards it is only read, so no
    // lock is needed.
    static const ProxySettings settings = ProxySettings::fromEnvironment();
    return settings.proxyFor(url);
}

}  // namespace pingbot::net
