/*
 * Runs an httplib server on a loopback port in its own thread and turns each request into a record
 * and then an answer. A single handler, registered for several methods, notes the request, numbers
 * its connection, takes an answer from the path's queue or the default handler, waits out the
 * delay and fills in the response. Server threads and test threads share the queues, records and
 * stop flag under lock_, while changed_ wakes both waiting tests and delayed answers. An answer is
 * picked when the request arrives, so a test must script it before then.
 */
#include "testkit/fake_rest_server.hpp"

#include <fmt/format.h>
#include <httplib.h>

#include <algorithm>
#include <stdexcept>

namespace pingbot::testing {

namespace {

bool sameName(const std::string& a, const std::string& b) {
    // The four-iterator form also compares lengths, so "Host" does not match "Hostname". Taking
    // unsigned char keeps bytes above 127 within the range std::tolower accepts.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](unsigned char x, unsigned char y) {
        return std::tolower(x) == std::tolower(y);
    });
}

// Entries the server library adds to a request's headers itself; no client sent them.
bool addedByServer(const std::string& name) {
    return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
           name == "LOCAL_PORT";
}

Answer notFound(const RecordedRequest&) {
    Answer answer;
    answer.status = 404;
    answer.body = R"({"message": "404: Not Found", "code": 0})";
    return answer;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        if (sameName(key, name)) return value;
    }
    return std::nullopt;
}

// Keeps httplib out of the header. The base pointer holds a plain Server or an SSLServer, so
// start() treats both alike.
struct FakeRestServer::Server {
    std::unique_ptr<httplib::Server> http;
};

FakeRestServer::FakeRestServer() : server_(std::make_unique<Server>()), default_(notFound) {
    server_->http = std::make_unique<httplib::Server>();
    start();
}

FakeRestServer::FakeRestServer(Tls tls)
    : server_(std::make_unique<Server>()), tls_(true), default_(notFound) {
    server_->http =
        std::make_unique<httplib::SSLServer>(tls.certificatePath.c_str(), tls.keyPath.c_str());
    if (!server_->http->is_valid())
        throw std::runtime_error("fake REST server: bad certificate or key");
    start();
}

FakeRestServer::~FakeRestServer() {
    {
        // Set under the lock, so a handler that has just tested stopping_ and is about to sleep
        // cannot miss the notification below. A long delay would otherwise hold up the join.
        std::lock_guard lock(lock_);
        stopping_ = true;
    }
    changed_.notify_all();
    server_->http->stop();
    if (listener_.joinable()) listener_.join();
}

void FakeRestServer::start() {
    httplib::Server& http = *server_->http;
    // One client connection may carry any number of requests, as a long-lived client's does.
    http.set_keep_alive_max_count(100000);
    http.set_keep_alive_timeout(60);
    // The answer goes out in two writes (head, body); without this the body waits for a delayed
    // ACK.
    http.set_tcp_nodelay(true);

    // Runs on the library's worker threads, possibly several at once, so shared members are
    // touched only under lock_.
    auto handle = [this](const httplib::Request& request, httplib::Response& response) {
        RecordedRequest record;
        record.arrival = Clock::now();
        record.method = request.method;
        record.path = request.path;
        record.target = request.target;
        record.body = request.body;
        for (const auto& [name, value] : request.headers) {
            if (!addedByServer(name)) record.headers.emplace_back(name, value);
        }
        {
            std::lock_guard lock(lock_);
            auto key = std::make_pair(request.remote_addr, request.remote_port);
            // size() is read before the insertion, so the first connection gets 0 and the second
            // 1. A key already present keeps its number.
            auto [entry, added] =
                connections_.try_emplace(key, static_cast<int>(connections_.size()));
            record.connection = entry->second;
        }
        Answer answer = answerFor(record);
        if (answer.delay.count() > 0) {
            std::unique_lock lock(lock_);
            // The wait releases lock_, so other requests proceed meanwhile. When the server stops,
            // the wait ends early and the answer is still filled in.
            changed_.wait_for(lock, answer.delay, [this] { return stopping_; });
        }
        response.status = answer.status;
        for (const auto& [name, value] : answer.headers) response.set_header(name, value);
        // set_content would add a Content-Type header; assigning the body directly leaves it out.
        if (answer.contentType.empty()) {
            response.body = answer.body;
        } else {
            response.set_content(answer.body, answer.contentType.c_str());
        }
    };
    const char* everyPath = ".*";
    http.Get(everyPath, handle);
    http.Post(everyPath, handle);
    http.Put(everyPath, handle);
    http.Patch(everyPath, handle);
    http.Delete(everyPath, handle);
    http.Options(everyPath, handle);

    // Binding happens on the calling thread, so port_ is known, and a failure is thrown, before
    // the listener thread exists.
    port_ = http.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("fake REST server: cannot listen on 127.0.0.1");
    listener_ = std::thread([&http] { http.listen_after_bind(); });
    // Gives the listen loop up to 5000 sleeps of 1 ms to come up, so that a stop() soon after
    // construction meets a running server.
    for (int i = 0; i < 5000 && !http.is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

Answer FakeRestServer::answerFor(RecordedRequest& request) {
    std::function<Answer(const RecordedRequest&)> fallback;
    {
        // Recording and picking share one lock, so concurrent requests get answers in the order
        // they are recorded. With 429 and 200 queued for a path, its first request gets 429, the
        // second 200 and the third the default.
        std::lock_guard lock(lock_);
        requests_.push_back(request);
        changed_.notify_all();
        auto queue = scripted_.find(request.path);
        if (queue != scripted_.end() && !queue->second.empty()) {
            Answer answer = std::move(queue->second.front());
            queue->second.pop_front();
            return answer;
        }
        // Copied here and called after the lock is released, so the handler may itself call
        // requests() or script() without deadlocking.
        fallback = default_;
    }
    return fallback(request);
}

void FakeRestServer::script(const std::string& path, Answer answer) {
    std::lock_guard lock(lock_);
    scripted_[path].push_back(std::move(answer));
}

void FakeRestServer::script(const std::string& path, const std::vector<Answer>& answers) {
    for (const Answer& answer : answers) script(path, answer);
}

void FakeRestServer::setDefault(std::function<Answer(const RecordedRequest&)> handler) {
    std::lock_guard lock(lock_);
    default_ = std::move(handler);
}

std::string FakeRestServer::origin() const {
    return fmt::format("{}://127.0.0.1:{}/", tls_ ? "https" : "http", port_);
}

std::vector<RecordedRequest> FakeRestServer::requests() const {
    std::lock_guard lock(lock_);
    return requests_;
}

size_t FakeRestServer::connectionCount() const {
    std::lock_guard lock(lock_);
    return connections_.size();
}

bool FakeRestServer::waitForRequests(size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(lock_);
    // Records are never removed, so `count` is a total since the server started, not the number of
    // new requests.
    return changed_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
}

}  // namespace pingbot::testing
