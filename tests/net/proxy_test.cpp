// Proxy choice: which variable serves which URL, the exemptions of NO_PROXY, and the addresses
// that are always reached directly.

#include "net/proxy.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace pingbot::net {
namespace {

TEST(ProxyChoice, VariablesServeTheirSchemeUpperCaseFirst) {
    struct Case {
        std::map<std::string, std::string> variables;
        std::string url;
        std::string proxy;
    };
    const std::vector<Case> cases = {
        {{{"HTTPS_PROXY", "http://secure:3128"}, {"HTTP_PROXY", "http://plain:3128"}},
         "https://discord.com/api",
         "http://secure:3128"},
        {{{"HTTPS_PROXY", "http://secure:3128"}, {"HTTP_PROXY", "http://plain:3128"}},
         "http://discord.com/api",
         "http://plain:3128"},
        {{{"HTTPS_PROXY", "http://upper:1"}, {"https_proxy", "http://lower:1"}},
         "https://discord.com/",
         "http://upper:1"},
        {{{"HTTPS_PROXY", ""}, {"https_proxy", "http://lower:1"}},
         "https://discord.com/",
         "http://lower:1"},
        {{{"http_proxy", "http://lower:2"}}, "http://discord.com/", "http://lower:2"},
        {{{"HTTP_PROXY", "http://plain:3128"}}, "https://discord.com/", ""},
        {{{"HTTPS_PROXY", "http://secure:3128"}}, "http://discord.com/", ""},
        {{}, "https://discord.com/", ""},
        // An address without a scheme is an http proxy URL; other schemes stay for the dialler to
        // judge.
        {{{"HTTPS_PROXY", "proxy.example:8080"}},
         "https://discord.com/",
         "http://proxy.example:8080"},
        {{{"HTTPS_PROXY", "socks5://user:pw@proxy:1080"}},
         "https://discord.com/",
         "socks5://user:pw@proxy:1080"},
        {{{"HTTPS_PROXY", "ftp://proxy:21"}}, "https://discord.com/", "ftp://proxy:21"},
        // Only http and https URLs have a proxy.
        {{{"HTTPS_PROXY", "http://p:1"}, {"HTTP_PROXY", "http://p:1"}}, "ftp://discord.com/", ""},
        {{{"HTTPS_PROXY", "http://p:1"}}, "not a url", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        ProxySettings settings = ProxySettings::fromVariables(
            [&](const std::string& name) -> std::optional<std::string> {
                auto found = c.variables.find(name);
                if (found == c.variables.end()) return std::nullopt;
                return found->second;
            });
        EXPECT_EQ(settings.proxyFor(c.url), c.proxy);
    }
}

TEST(ProxyChoice, ExemptionsAndLoopbackGoDirect) {
    struct Case {
        std::string noProxy;
        std::string url;
        bool direct;
    };
    const std::vector<Case> cases = {
        {"", "https://discord.com/api/v9/gateway", false},
        {"*", "https://discord.com/", true},
        {"discord.com", "https://discord.com/", true},
        {"discord.com", "https://gateway.discord.com/", true},
        {"discord.com", "https://notdiscord.com/", false},
        {".discord.com", "https://gateway.discord.com/", true},
        {".discord.com", "https://discord.com/", false},
        {"*.discord.com", "https://gateway.discord.com/", true},
        {"*.discord.com", "https://discord.com/", false},
        {"DISCORD.COM", "https://Discord.Com/", true},
        {"other.org, discord.com ,", "https://discord.com/", true},
        {"discord.com:443", "https://discord.com/", true},
        {"discord.com:443", "https://discord.com:8443/", false},
        {"discord.com:80", "http://discord.com/", true},
        {"10.1.2.3", "https://10.1.2.3:8443/", true},
        {"10.1.2.3", "https://10.1.2.4/", false},
        {"10.1.2.3:443", "https://10.1.2.3/", true},
        {"10.0.0.0/8", "https://10.200.3.4/", true},
        {"10.0.0.0/8", "https://11.0.0.1/", false},
        {"192.168.1.0/25", "https://192.168.1.127/", true},
        {"192.168.1.0/25", "https://192.168.1.128/", false},
        {"2001:db8::/32", "https://[2001:db8::1]/", true},
        {"2001:db8::1", "https://[2001:db8::1]:8443/", true},
        {"[2001:db8::1]:443", "https://[2001:db8::1]/", true},
        {"not/a/range, 10.0.0.0/99", "https://10.0.0.1/", false},
        {"", "https://user:secret@discord.com/", false},
        {"discord.com", "https://user:secret@discord.com/", true},
        // Loopback and localhost never go through a proxy, whatever NO_PROXY says.
        {"", "https://localhost:8443/", true},
        {"", "http://127.0.0.1:8080/", true},
        {"", "http://127.9.8.7/", true},
        {"", "http://[::1]:80/", true},
        {"", "https://LOCALHOST/", true},
        {"", "https://localhost.discord.com/", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("NO_PROXY=\"" + c.noProxy + "\" " + c.url);
        ProxySettings settings("http://proxy:3128", "http://proxy:3128", c.noProxy);
        EXPECT_EQ(settings.proxyFor(c.url), c.direct ? "" : "http://proxy:3128");
    }
}

}  // namespace
}  // namespace pingbot::net
