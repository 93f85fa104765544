// The proxy choice from the environment on arbitrary settings: HTTPS_PROXY, HTTP_PROXY and
// NO_PROXY's list of exemptions, asked about arbitrary URLs. The input holds the three values and
// then URLs, separated by NUL bytes. Loopback addresses are always reached directly.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_input.hpp"
#include "net/proxy.hpp"

namespace {

using pingbot::fuzz::broken;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    pingbot::fuzz::FuzzInput input(data, size);
    std::string httpsProxy(input.until('\0'));
    std::string httpProxy(input.until('\0'));
    std::string noProxy(input.until('\0'));
    const pingbot::net::ProxySettings settings(httpsProxy, httpProxy, noProxy);
    for (const std::string_view loopback : {"https://127.0.0.1:8443/x", "http://localhost/"}) {
        if (!settings.proxyFor(loopback).empty()) broken("a loopback address through a proxy");
    }
    while (!input.empty()) {
        const std::string url(input.until('\0'));
        const std::string proxy = settings.proxyFor(url);
        if (proxy != settings.proxyFor(url)) broken("two answers for one URL");
        if (!proxy.empty() && proxy.find("://") == std::string::npos)
            broken("a proxy address without a scheme");
    }
    return 0;
}
