// The shared test servers themselves: the CONNECT proxy tunnels, checks credentials and refuses
// on request; the test CA signs a certificate that a TLS client accepts for 127.0.0.1.

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "testkit/connect_proxy.hpp"
#include "testkit/process.hpp"
#include "testkit/test_tls.hpp"

namespace pingbot::testing {
namespace {

// One transfer's result. `code` tells whether curl finished the exchange, and `status` is the HTTP
// status of the last response, 0 when none came. A refused tunnel shows up in `code`.
struct CurlAnswer {
    CURLcode code;
    long status;
    std::string body;
};

CurlAnswer curlGet(const std::string& url, const std::string& proxy,
                   const std::string& caFile = {}) {
    CURL* curl = curl_easy_init();
    std::string body;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPPROXYTUNNEL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROXYAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "");
    if (!caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10000L);
    // The unary plus turns the lambda into a plain function pointer, which a variadic call needs.
    // Returning n tells curl that all bytes were taken; a smaller count would abort the transfer.
    curl_easy_setopt(
        curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t, size_t n, void* out) {
            static_cast<std::string*>(out)->append(data, n);
            return n;
        });
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    CURLcode code = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    return {code, status, body};
}

// Serves /hello on a free loopback port from its own thread for as long as it lives. It holds only
// a reference, so the server must be declared first and outlive it.
class Origin {
  public:
    explicit Origin(httplib::Server& server) : server_(server) {
        server_.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("hi", "text/plain");
        });
        // Binding happens before the thread starts, so the port is known here; the loop below then
        // holds the constructor until the server is running.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~Origin() {
        // stop() makes the listening call return; without it the join would wait forever.
        server_.stop();
        thread_.join();
    }
    int port() const { return port_; }

  private:
    httplib::Server& server_;
    int port_ = 0;
    std::thread thread_;
};

TEST(ConnectProxy, TunnelsWithCredentialsAndRefusesWithout) {
    httplib::Server http;
    Origin origin(http);
    ConnectProxy::Options options;
    options.requiredUser = "user";
    options.requiredPassword = "secret";
    ConnectProxy proxy(options);
    std::string target = "http://127.0.0.1:" + std::to_string(origin.port()) + "/hello";

    auto ok = curlGet(target, proxy.url());
    EXPECT_EQ(ok.code, CURLE_OK);
    EXPECT_EQ(ok.body, "hi");
    // The same proxy without credentials: the CONNECT is refused, so curl reports a failed
    // transfer.
    auto refused = curlGet(target, "http://127.0.0.1:" + std::to_string(proxy.port()));
    EXPECT_NE(refused.code, CURLE_OK);

    auto seen = proxy.requests();
    // The refused attempt is recorded too, so there are two requests, the accepted one first.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].target, "127.0.0.1:" + std::to_string(origin.port()));
    EXPECT_EQ(seen[0].headers["proxy-authorization"], "Basic dXNlcjpzZWNyZXQ=");
}

TEST(TestCertificates, ServerCertificateIsTrustedThroughTheCaFile) {
    TempDir dir;
    auto certs = makeTestCertificates(dir.path());
    httplib::SSLServer https(certs.serverCertificatePath.c_str(), certs.serverKeyPath.c_str());
    Origin origin(https);
    std::string target = "https://127.0.0.1:" + std::to_string(origin.port()) + "/hello";

    auto trusted = curlGet(target, "", certs.caCertificatePath);
    EXPECT_EQ(trusted.code, CURLE_OK);
    EXPECT_EQ(trusted.body, "hi");
    // Against the platform's roots alone the test CA is unknown.
    auto untrusted = curlGet(target, "");
    EXPECT_EQ(untrusted.code, CURLE_PEER_FAILED_VERIFICATION);
}

}  // namespace
}  // namespace pingbot::testing
