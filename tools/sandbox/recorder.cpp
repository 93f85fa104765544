/*
 * Collects what happens on the gateway and REST sides in five bounded lists and writes them out as
 * JSON. Opening a connection or starting a flood returns an index, which later calls pass back to
 * complete that record; frames, sent payloads and requests are added finished. Every public method
 * takes lock_, so they can be called from several threads. The private helpers rely on the caller
 * holding it, because the mutex is not recursive.
 */
#include "recorder.hpp"

#include <fmt/format.h>

#include "json_text.hpp"

namespace pingbot::sandbox {

namespace {

// Applies to each list separately, so a burst of frames does not push out connections.
constexpr size_t recordLimit = 200'000;

// Adds before dropping, so the newest item is at the back when this returns; openConnection and
// floodStarted read their index from there. The 200,001st item pushes out the first.
template <class T>
void keep(std::deque<T>& list, T item) {
    list.push_back(std::move(item));
    if (list.size() > recordLimit) list.pop_front();
}

// JSON null keeps "no code" apart from a real number, so a missing code does not read as 0.
std::string optionalNumber(const std::optional<int>& value) {
    return value ? std::to_string(*value) : "null";
}

}  // namespace

// The index is a running number, not a position: once old records have been dropped, the front of
// the list no longer has index 1.
int Recorder::openConnection(double openedMs, std::string listener, std::string target,
                             HeaderPairs headers) {
    std::lock_guard guard(lock_);
    ConnectionRecord record;
    record.index = nextIndex_++;
    record.openedMs = openedMs;
    record.listener = std::move(listener);
    record.target = std::move(target);
    record.headers = std::move(headers);
    keep(connections_, std::move(record));
    return connections_.back().index;
}

// Searches from the newest end, where connections still in use are likely to be. Gives null for an
// index that was not handed out or whose record has been dropped, and the callers then do nothing.
// The pointer is good only while the lock is held, since a later keep may remove the record.
ConnectionRecord* Recorder::find(int connection) {
    for (auto it = connections_.rbegin(); it != connections_.rend(); ++it) {
        if (it->index == connection) return &*it;
    }
    return nullptr;
}

void Recorder::setSession(int connection, const std::string& sessionId) {
    std::lock_guard guard(lock_);
    if (auto* record = find(connection)) record->sessionId = sessionId;
}

void Recorder::noteSandboxClose(int connection, int code) {
    std::lock_guard guard(lock_);
    // The first code stays: after 4000, a later note of 1000 for the same connection changes
    // nothing.
    if (auto* record = find(connection); record != nullptr && !record->sandboxCloseCode) {
        record->sandboxCloseCode = code;
    }
}

// Unlike the sandbox's code, these fields are overwritten by a repeated call. Passing no client
// code leaves it null in the JSON.
void Recorder::endConnection(int connection, double endedMs, std::optional<int> clientCloseCode) {
    std::lock_guard guard(lock_);
    if (auto* record = find(connection)) {
        record->endedMs = endedMs;
        record->clientCloseCode = clientCloseCode;
    }
}

void Recorder::addFrame(FrameRecord frame) {
    std::lock_guard guard(lock_);
    keep(frames_, std::move(frame));
}

void Recorder::addSent(SentRecord sent) {
    std::lock_guard guard(lock_);
    keep(sent_, std::move(sent));
}

void Recorder::addRequest(RequestRecord request) {
    std::lock_guard guard(lock_);
    keep(requests_, std::move(request));
}

int Recorder::floodStarted(int connection, std::string kind, double durationMs, double startedMs) {
    std::lock_guard guard(lock_);
    FloodRecord record;
    record.index = nextFlood_++;
    record.connection = connection;
    record.kind = std::move(kind);
    record.durationMs = durationMs;
    record.startedMs = startedMs;
    keep(floods_, std::move(record));
    return floods_.back().index;
}

// If the flood's record has already been dropped, the loop runs out and the result is discarded.
void Recorder::floodEnded(int flood, double endedMs, uint64_t frames) {
    std::lock_guard guard(lock_);
    for (auto it = floods_.rbegin(); it != floods_.rend(); ++it) {
        if (it->index != flood) continue;
        it->endedMs = endedMs;
        it->frames = frames;
        return;
    }
}

std::string Recorder::connectionsJson() const {
    std::string out = "[";
    for (const auto& c : connections_) {
        // A size above 1 means an element already follows the opening bracket, so the first
        // element gets no comma and an empty list gives "[]".
        if (out.size() > 1) out += ',';
        out += fmt::format(
            R"({{"index":{},"opened_ms":{:.3f},"listener":{},"target":{},"headers":{},)"
            R"("session_id":{},"ended_ms":{},"client_close_code":{},"sandbox_close_code":{}}})",
            c.index, c.openedMs, jsonString(c.listener), jsonString(c.target),
            jsonHeaderObject(c.headers), jsonString(c.sessionId),
            c.endedMs ? fmt::format("{:.3f}", *c.endedMs) : "null",
            optionalNumber(c.clientCloseCode), optionalNumber(c.sandboxCloseCode));
    }
    return out + "]";
}

std::string Recorder::framesJson() const {
    std::string out = "[";
    for (const auto& f : frames_) {
        if (out.size() > 1) out += ',';
        // `kind` goes between the quotes unescaped, so it has to stay a plain word such as "text".
        // The payload is escaped because a client chose its bytes.
        out += fmt::format(
            R"({{"connection":{},"t_ms":{:.3f},"kind":"{}","op":{},"payload":{},"code":{}}})",
            f.connection, f.tMs, f.kind, f.op, jsonString(f.payload), optionalNumber(f.code));
    }
    return out + "]";
}

std::string Recorder::sentJson() const {
    std::string out = "[";
    for (const auto& s : sent_) {
        if (out.size() > 1) out += ',';
        out += fmt::format(
            R"({{"connection":{},"t_ms":{:.3f},"op":{},"t":{},"s":{},"message_id":{}}})",
            s.connection, s.tMs, s.op, jsonString(s.name), s.sequence, jsonString(s.messageId));
    }
    return out + "]";
}

std::string Recorder::requestsJson() const {
    std::string out = "[";
    for (const auto& r : requests_) {
        if (out.size() > 1) out += ',';
        // The delay is rounded to whole milliseconds, while "retry_after" keeps its fraction: 0.5
        // is written as 0.5.
        out += fmt::format(
            R"({{"t_ms":{:.3f},"method":{},"target":{},"headers":{},"body":{},"status":{},)"
            R"("retry_after":{},"global":{},"delay_ms":{:.0f}}})",
            r.tMs, jsonString(r.method), jsonString(r.target), jsonHeaderObject(r.headers),
            jsonString(r.body), r.status,
            r.retryAfterSeconds ? fmt::format("{}", *r.retryAfterSeconds) : "null",
            r.global ? "true" : "false", r.delayMs);
    }
    return out + "]";
}

std::string Recorder::floodsJson() const {
    std::string out = "[";
    for (const auto& f : floods_) {
        if (out.size() > 1) out += ',';
        // While a flood runs, "ended_ms" is null and "frames" is still 0, so a zero count means
        // little until the end time is set.
        out += fmt::format(
            R"({{"index":{},"connection":{},"kind":{},"duration_ms":{:.0f},"started_ms":{:.3f},)"
            R"("ended_ms":{},"frames":{}}})",
            f.index, f.connection, jsonString(f.kind), f.durationMs, f.startedMs,
            f.endedMs ? fmt::format("{:.3f}", *f.endedMs) : "null", f.frames);
    }
    return out + "]";
}

std::optional<std::string> Recorder::json(std::string_view only) const {
    // One lock covers all five lists, so the combined object is a single consistent snapshot.
    // Recording calls wait while the text is built.
    std::lock_guard guard(lock_);
    if (only == "connections") return connectionsJson();
    if (only == "frames") return framesJson();
    if (only == "sent") return sentJson();
    if (only == "requests") return requestsJson();
    if (only == "floods") return floodsJson();
    // An empty name passes this check and gets the combined object.
    if (!only.empty()) return std::nullopt;
    return fmt::format(R"({{"connections":{},"frames":{},"sent":{},"requests":{},"floods":{}}})",
                       connectionsJson(), framesJson(), sentJson(), requestsJson(), floodsJson());
}

}  // namespace pingbot::sandbox
