/*
 * Builds one metrics page in memory and returns it as text. A Page gathers the metric families
 * while three helpers read the shards, the reply counters and the REST counters in turn. The
 * process's own families are then appended to the same list, and the Prometheus serializer writes
 * it out in the order it was filled. Nothing is kept between calls: each page reads the counters
 * afresh, so the numbers move on while a page is being built.
 */
#include "monitor/metrics_text.hpp"

#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>

#include <deque>
#include <iterator>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "health/health_rule.hpp"
#include "monitor/process_metrics.hpp"

namespace pingbot::monitor {

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;
using Labels = std::vector<ClientMetric::Label>;

// Holds the families while they are filled. A caller opens a family once, keeps the reference and
// adds samples through the static functions, which need only that reference and not the page.
class Page {
  public:
    // Starts a family without samples. The reference returned stays valid while further families
    // are opened, because a deque's push_back does not move the elements already there; a vector
    // could reallocate and leave it dangling.
    MetricFamily& family(const char* name, const char* help, MetricType type) {
        families_.push_back(MetricFamily{name, help, type, {}});
        return families_.back();
    }
    // Adds one sample in the field that the family's type selects, since the serializer reads only
    // the field for that type. Everything but a Counter goes into the gauge field, so a Histogram
    // family has to use the overload that takes a snapshot.
    static void add(MetricFamily& family, Labels labels, double value) {
        ClientMetric metric;
        metric.label = std::move(labels);
        if (family.type == MetricType::Counter) {
            metric.counter.value = value;
        } else {
            metric.gauge.value = value;
        }
        family.metric.push_back(std::move(metric));
    }
    // Adds one histogram sample from a snapshot. The counts are already cumulative, as the text
    // format wants them, so each is copied with its upper bound and nothing is summed here.
    static void add(MetricFamily& family, Labels labels,
                    const health::LatencyHistogram::Snapshot& histogram) {
        ClientMetric metric;
        metric.label = std::move(labels);
        metric.histogram.sample_count = histogram.count();
        metric.histogram.sample_sum = histogram.sumSeconds;
        const auto& bounds = health::LatencyHistogram::bounds;
        // A count past the last finite bound gets an infinite one, the +Inf bucket that the format
        // requires. With bounds of 0.1 and 0.5 and counts of 2, 5 and 6, the buckets would be 2 up
        // to 0.1, 5 up to 0.5 and 6 up to +Inf.
        for (size_t i = 0; i < histogram.cumulative.size(); ++i) {
            const double bound =
                i < bounds.size() ? bounds[i] : std::numeric_limits<double>::infinity();
            metric.histogram.bucket.push_back(ClientMetric::Bucket{histogram.cumulative[i], bound});
        }
        family.metric.push_back(std::move(metric));
    }
    // The page's families, in order.
    std::vector<MetricFamily> take() {
        // Moves the families out into the vector that the serializer takes. The deque keeps only
        // moved-from elements, so this comes last, after all samples are added.
        return std::vector<MetricFamily>(std::make_move_iterator(families_.begin()),
                                         std::make_move_iterator(families_.end()));
    }

  private:
    std::deque<MetricFamily> families_;  // a family's place stays put while more are added
};

// Opens all its families before the loop, because the loop goes shard by shard while the format
// wants the samples of one family together. Each shard then adds its sample to every family, and
// the references have to survive the later calls to family().
void appendShards(Page& page, const health::ProcessHealth& process, health::Time now) {
    auto& up = page.family("pingbot_shard_up",
                           "1 while the shard is connected: READY or RESUMED in, heartbeats "
                           "acknowledged.",
                           MetricType::Gauge);
    auto& latency =
        page.family("pingbot_gateway_heartbeat_latency_seconds",
                    "Time from a heartbeat to its acknowledgement.", MetricType::Histogram);
    auto& connections = page.family("pingbot_gateway_connections_total",
                                    "Gateway connections opened.", MetricType::Counter);
    auto& identifies = page.family("pingbot_gateway_identifies_total", "Identify payloads sent.",
                                   MetricType::Counter);
    auto& resumes =
        page.family("pingbot_gateway_resumes_total", "Resume payloads sent.", MetricType::Counter);
    auto& reconnections =
        page.family("pingbot_gateway_reconnections_total",
                    "Connections lost and reconnected to (each loss once).", MetricType::Counter);
    auto& closes = page.family("pingbot_gateway_closes_total",
                               "Gateway connections ended, by close code (1006: without one).",
                               MetricType::Counter);
    auto& messages = page.family("pingbot_messages_received_total",
                                 "Messages (MESSAGE_CREATE) received.", MetricType::Counter);
    for (const auto& state : process.shards) {
        // The label tells one shard's samples from another's within a family, so ids must differ
        // between shards.
        const std::string shard = std::to_string(state->id());
        // Only the condition "up" counts as 1; any other verdict of the health rule gives 0. The
        // snapshot is taken and judged against the page's one `now`, so all shards are measured at
        // the same moment.
        const bool isUp =
            health::judgeShard(state->snapshot(now), now).condition == health::Condition::up;
        Page::add(up, {{"shard", shard}}, isUp ? 1 : 0);
        Page::add(latency, {{"shard", shard}}, state->heartbeatLatency());
        // Read once per shard, so the samples below come from one copy of the counts and not from
        // a new call for each family.
        const health::ShardState::Counts counts = state->counts();
        Page::add(connections, {{"shard", shard}}, static_cast<double>(counts.connections));
        Page::add(identifies, {{"shard", shard}}, static_cast<double>(counts.identifies));
        Page::add(resumes, {{"shard", shard}}, static_cast<double>(counts.resumes));
        Page::add(reconnections, {{"shard", shard}}, static_cast<double>(counts.reconnections));
        // One sample for each close code the shard has met, and none for a shard without closes.
        // Three closes with 1006 on shard 0 give the labels code="1006", shard="0" and the value
        // 3.
        for (const auto& [code, count] : counts.closes)
            Page::add(closes, {{"code", std::to_string(code)}, {"shard", shard}},
                      static_cast<double>(count));
        Page::add(messages, {{"shard", shard}}, static_cast<double>(counts.messages));
    }
}

// Adds the reply counters as one family split by result, and the latency as a histogram without
// labels. The three counters are loaded one after another, so a reply that finishes in between may
// show in one and not yet in another.
void appendReplies(Page& page, const health::ReplyCounts& replies) {
    auto& total = page.family("pingbot_replies_total",
                              "Replies handed to the channels' queues, by result: sent, failed "
                              "(the service did not take it), dropped (a queue was full).",
                              MetricType::Counter);
    Page::add(total, {{"result", "sent"}}, static_cast<double>(replies.sent.load()));
    Page::add(total, {{"result", "failed"}}, static_cast<double>(replies.failed.load()));
    Page::add(total, {{"result", "dropped"}}, static_cast<double>(replies.dropped.load()));
    auto& latency = page.family("pingbot_reply_latency_seconds",
                                "Time from reading a message's dispatch to the service's answer "
                                "to the reply.",
                                MetricType::Histogram);
    Page::add(latency, {}, replies.latency.snapshot());
}

void appendRest(Page& page, const health::ProcessHealth& process) {
    auto& requests = page.family("pingbot_rest_requests_total",
                                 "REST exchanges, by the answer's status (none: no answer came).",
                                 MetricType::Counter);
    // The slot number is the HTTP status itself, and slot 0 counts exchanges without an answer.
    // Empty slots are skipped, or the page would carry a line for each possible status. Five
    // answers of 429 give status="429" with the value 5.
    for (size_t status = 0; status < health::RestProgress::statusSlots; ++status) {
        const uint64_t count = process.rest.answers(status);
        if (count == 0) continue;
        Page::add(requests, {{"status", status == 0 ? "none" : std::to_string(status)}},
                  static_cast<double>(count));
    }
    auto& limited = page.family("pingbot_rest_rate_limited_total",
                                "429 answers, by X-RateLimit-Scope.", MetricType::Counter);
    // Unlike the statuses, each scope is written even at 0, so its series exists before the first
    // 429 arrives.
    for (health::ThrottleScope scope : health::throttleScopes)
        Page::add(limited, {{"scope", std::string(health::scopeName(scope))}},
                  static_cast<double>(process.rest.rateLimits(scope)));
    // The source of this number may be unset, and then the family is left out instead of showing a
    // misleading 0. It is a gauge because a count over a sliding window also falls.
    if (process.invalidRequests) {
        auto& invalid = page.family("pingbot_rest_invalid_requests",
                                    "Invalid requests (401, 403, 429 but shared) of the last 10 "
                                    "minutes; the service bans a client at 10,000.",
                                    MetricType::Gauge);
        Page::add(invalid, {}, static_cast<double>(process.invalidRequests()));
    }
    // Shown only once a lookup has read it.
    if (const int64_t remaining = process.sessionStartsRemaining.load(); remaining >= 0) {
        // Zero is a real reading and is shown; only a negative value, the mark for "not read yet",
        // keeps the family off the page.
        auto& starts = page.family("pingbot_session_starts_remaining",
                                   "Session starts (Identify) left until the limit resets.",
                                   MetricType::Gauge);
        Page::add(starts, {}, static_cast<double>(remaining));
    }
}

}  // namespace

// The order of the calls is the order on the page. The families have to leave the Page before the
// process metrics are added, since those are appended to a plain vector.
std::string metricsText(const health::ProcessHealth& process, health::Time now) {
    Page page;
    appendShards(page, process, now);
    appendReplies(page, process.replies);
    appendRest(page, process);
    std::vector<MetricFamily> families = page.take();
    appendProcessMetrics(families);
    std::ostringstream out;
    prometheus::TextSerializer().Serialize(out, families);
    return std::move(out).str();
}

}  // namespace pingbot::monitor
