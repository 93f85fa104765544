/*
 * Serves the process's health over HTTP with CivetWeb. start() passes the server object to the
 * library as user data and opens the listener; the library's worker threads then call answer() for
 * each request, which finds the object again through the context. From its health record answer()
 * builds either the metrics page or a verdict with a reason.
 */
#include "monitor/metrics_server.hpp"

#include <civetweb.h>

#include <array>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>

#include "health/health_rule.hpp"
#include "monitor/metrics_text.hpp"

namespace pingbot::monitor {

namespace {

void respond(mg_connection* connection, int status, const char* contentType,
             std::string_view body) {
    mg_response_header_start(connection, status);
    mg_response_header_add(connection, "Content-Type", contentType, -1);
    // The body is complete before the headers go out, so its length in bytes can be announced.
    mg_response_header_add(connection, "Content-Length", std::to_string(body.size()).c_str(), -1);
    mg_response_header_add(connection, "Cache-Control", "no-store", -1);
    mg_response_header_send(connection);
    mg_write(connection, body.data(), body.size());
}

// The listener's own lines stay inside: its failures reach the operator as one error line.
int swallowLine(const mg_connection*, const char*) { return 1; }

}  // namespace

// The returned value tells CivetWeb who finishes the request: a status code means it has been
// answered here, 0 leaves it to the library.
int MetricsServer::answer(mg_connection* connection) {
    const mg_request_info* request = mg_get_request_info(connection);
    auto* server = static_cast<MetricsServer*>(mg_get_user_data(mg_get_context(connection)));
    const std::string_view path = request->local_uri != nullptr ? request->local_uri : "";
    const std::string_view method =
        request->request_method != nullptr ? request->request_method : "";
    constexpr const char* plain = "text/plain; charset=utf-8";
    try {
        // The path is judged before the method: a POST to an unknown path gets 404, a POST to
        // /metrics 405.
        if (path != "/metrics" && path != "/healthz" && path != "/livez") {
            respond(connection, 404, plain, "not found: /metrics, /healthz, /livez\n");
            return 404;
        }
        if (method != "GET") {
            respond(connection, 405, plain, "only GET\n");
            return 405;
        }
        const health::Time now = health::Clock::now();
        if (path == "/metrics") {
            respond(connection, 200, metricsContentType, metricsText(server->process_, now));
            return 200;
        }
        const health::ProcessJudgement verdict = health::judgeProcess(server->process_, now);
        // A process that is alive but not ready gets 503 on /healthz and 200 on /livez.
        const bool ok = path == "/healthz" ? verdict.ready && verdict.alive : verdict.alive;
        // When the process is not alive, that reason is given on both paths, whatever the
        // readiness says.
        const std::string& reason =
            path == "/healthz" && verdict.alive ? verdict.readyReason : verdict.aliveReason;
        if (ok) {
            respond(connection, 200, plain, "ok\n");
            return 200;
        }
        respond(connection, 503, plain, reason + "\n");
        return 503;
    } catch (const std::exception&) {
        // Out of memory while building the page: the scraper tries again.
        return 0;
    }
}

Result<std::unique_ptr<MetricsServer>> MetricsServer::start(const ListenAddress& address,
                                                            const health::ProcessHealth& process) {
    std::unique_ptr<MetricsServer> server(new MetricsServer(process));
    // Kept in a named string because the options hold a bare pointer into it while the listener
    // starts.
    const std::string ports = address.text();
    // Two workers: a scrape and a probe at once, and a slow client cannot hold the only one.
    const char* options[] = {
        "listening_ports", ports.c_str(),       "num_threads", "2",    "request_timeout_ms",
        "10000",           "enable_keep_alive", "no",          nullptr};
    mg_callbacks callbacks{};
    callbacks.begin_request = &MetricsServer::answer;
    callbacks.log_message = &swallowLine;
    mg_init_data init{};
    init.callbacks = &callbacks;
    // The library keeps this raw pointer. Returning the unique_ptr moves only the ownership, so
    // the object's address stays valid.
    init.user_data = server.get();
    init.configuration_options = options;
    std::array<char, 256> text{};
    unsigned code = 0;
    mg_error_data error{&code, text.data(), text.size()};
    server->context_ = mg_start2(&init, &error);
    // On this path the context is null, so the destructor has nothing to stop when the object is
    // released.
    if (server->context_ == nullptr) {
        std::string why(text.data());
        if (why.empty()) why = "the listener did not start";
        return fail(ErrorKind::io, "cannot listen on " + ports + ": " + why);
    }
    std::array<mg_server_port, 4> listening{};
    const int count =
        mg_get_server_ports(server->context_, static_cast<int>(listening.size()), listening.data());
    if (count > 0) server->port_ = listening[0].port;
    return server;
}

MetricsServer::~MetricsServer() {
    // mg_stop waits for the worker threads to end, so no answer() is still using the object when
    // its members go.
    if (context_ != nullptr) mg_stop(context_);
}

}  // namespace pingbot::monitor
