/*
 * Turns snapshots of the shards and of the REST path into a condition, the reasons for it and a
 * status line. judgeProcess takes one snapshot of each shard at the same `now` and hands it to
 * judgeShard, which relies on missedHeartbeats, then folds the answers into a verdict that starts
 * out alive. The REST path is looked at after the shards, so a stuck shard stays the reported
 * reason. No verdict is kept between calls: a shard that has recovered is simply judged anew.
 */
#include "health/health_rule.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace pingbot::health {

namespace {

std::string_view phaseWord(ShardPhase phase) {
    switch (phase) {
        case ShardPhase::starting:
        case ShardPhase::connecting:
            return "connecting";
        case ShardPhase::connected:
            return "connected";
        case ShardPhase::reconnecting:
            return "reconnecting";
        case ShardPhase::closed:
            return "closed";
        case ShardPhase::refused:
            return "refused by the service";
    }
    return "unknown";
}

ShardJudgement judged(const ShardSnapshot& shard, Condition condition, std::string detail) {
    // The reason is formatted first because the return below moves `detail` away.
    std::string reason =
        detail.empty() ? std::string() : fmt::format("shard {}: {}", shard.id, detail);
    return ShardJudgement{condition, std::move(reason), std::move(detail)};
}

std::string plural(uint64_t count, std::string_view one, std::string_view many) {
    return fmt::format("{} {}", count, count == 1 ? one : many);
}

}  // namespace

uint64_t missedHeartbeats(const ShardSnapshot& shard, Time now) {
    // With nothing outstanding the subtraction below would wrap around, and without a send time
    // the latest heartbeat has no age.
    if (shard.unacknowledged == 0 || !shard.lastHeartbeat) return 0;
    // Every one before the latest was followed by another, an interval later or on a new
    // connection after the gateway gave up on it: missed.
    const bool latestMissed = now - *shard.lastHeartbeat >= shard.interval;
    // With seven unacknowledged and the latest sent half an interval ago this gives 6, still
    // within zombieHeartbeatLimit; once a full interval has passed it gives 7, and the shard is
    // stuck.
    return shard.unacknowledged - 1 + (latestMissed ? 1 : 0);
}

ShardJudgement judgeShard(const ShardSnapshot& shard, Time now) {
    const uint64_t missed = missedHeartbeats(shard, now);
    // Both stuck tests precede the phase tests, because a shard can be connected with its session
    // up and still be stuck.
    if (missed > zombieHeartbeatLimit) {
        return judged(
            shard, Condition::stuck,
            fmt::format("{} in a row, through its reconnections",
                        plural(missed, "heartbeat unacknowledged", "heartbeats unacknowledged")));
    }
    if (shard.progressDue && now > *shard.progressDue) {
        return judged(
            shard, Condition::stuck,
            fmt::format("{}, and no progress for {} s past its due time", phaseWord(shard.phase),
                        std::chrono::duration_cast<std::chrono::seconds>(now - *shard.progressDue)
                            .count()));
    }
    // A heartbeat still inside its interval does not count as missed, so waiting for an ordinary
    // ACK leaves the shard up.
    if (shard.phase == ShardPhase::connected && shard.sessionUp && missed == 0)
        return judged(shard, Condition::up, "");
    if (shard.phase == ShardPhase::connected) {
        if (!shard.sessionUp) return judged(shard, Condition::down, "connected, no READY yet");
        return judged(shard, Condition::down,
                      plural(missed, "heartbeat unacknowledged", "heartbeats unacknowledged"));
    }
    std::string detail(phaseWord(shard.phase));
    // An unanswered dial outranks the close code, which is left from an earlier connection. A
    // closed shard skips it, since the flag may still be set from its last attempt.
    if (shard.dialFailing && shard.phase != ShardPhase::closed) {
        detail += " (the service does not answer)";
    } else if (shard.lastCloseCode != 0) {
        detail += fmt::format(" (close {})", shard.lastCloseCode);
    }
    return judged(shard, Condition::down, std::move(detail));
}

ProcessJudgement judgeProcess(const ProcessHealth& process, Time now) {
    ProcessJudgement verdict;
    // A process without shards is not ready, though it still counts as alive.
    verdict.ready = !process.shards.empty();
    size_t up = 0;
    uint64_t reconnections = 0;
    std::optional<std::chrono::nanoseconds> latency;
    std::string firstDown;  // "reconnecting: shard 0 (close 1006)"
    for (const auto& state : process.shards) {
        const ShardSnapshot shard = state->snapshot(now);
        reconnections += shard.reconnections;
        // Keeps the slowest of the shards' latest latencies; value_or lets the first one compare
        // with itself.
        if (shard.lastLatency)
            latency = std::max(latency.value_or(*shard.lastLatency), *shard.lastLatency);
        const ShardJudgement judgement = judgeShard(shard, now);
        if (judgement.condition == Condition::up) {
            ++up;
            continue;
        }
        verdict.ready = false;
        if (verdict.readyReason.empty()) verdict.readyReason = judgement.reason;
        // The first stuck shard replaces whatever an earlier, merely down shard left in
        // `firstDown`. Later ones change nothing, as `alive` is already false and `firstDown` is
        // filled.
        if (judgement.condition == Condition::stuck && verdict.alive) {
            verdict.alive = false;
            verdict.aliveReason = judgement.reason;
            firstDown = fmt::format("stuck: shard {} ({})", shard.id, judgement.detail);
        } else if (firstDown.empty()) {
            // The shard's number goes in front of the parenthesis if there is one; otherwise it
            // ends the text, as in "connected, no READY yet: shard 2".
            const auto space = judgement.detail.find(" (");
            firstDown = space == std::string::npos
                            ? fmt::format("{}: shard {}", judgement.detail, shard.id)
                            : fmt::format("{}: shard {}{}", judgement.detail.substr(0, space),
                                          shard.id, judgement.detail.substr(space));
        }
    }
    const RestProgress::Snapshot rest = process.rest.snapshot();
    // `unchangedSince` is empty while nothing is in flight, so an idle REST path is never taken
    // for a stalled one.
    if (rest.unchangedSince && now - *rest.unchangedSince > process.restStallLimit) {
        const auto stalled =
            std::chrono::duration_cast<std::chrono::seconds>(now - *rest.unchangedSince).count();
        const std::string reason = fmt::format(
            "the REST path: {} in flight, none ended for {} s",
            plural(static_cast<uint64_t>(rest.inFlight), "exchange", "exchanges"), stalled);
        if (verdict.alive) {  // no shard is stuck: the REST path is the news
            verdict.alive = false;
            verdict.aliveReason = reason;
            firstDown = "stuck: " + reason;
        }
    }
    const size_t count = process.shards.size();
    // Both flags are needed: a stalled REST path clears `alive` but leaves `ready` as the shards
    // set it.
    if (verdict.ready && verdict.alive) {
        verdict.status = fmt::format("connected: {}/{} shards", up, count);
        if (latency) {
            // Below 10 ms (a nearby service) a tenth tells more than a zero.
            const double ms = std::chrono::duration<double, std::milli>(*latency).count();
            // 4.27 ms is shown as "4.3 ms" and 87.6 ms as "88 ms".
            verdict.status += ms < 10 ? fmt::format(", heartbeat {:.1f} ms", ms)
                                      : fmt::format(", heartbeat {:.0f} ms", ms);
        }
    } else {
        verdict.status = fmt::format("{}, {}/{} connected", firstDown, up, count);
    }
    verdict.status +=
        fmt::format(", {} in 24 h", plural(reconnections, "reconnection", "reconnections"));
    return verdict;
}

}  // namespace pingbot::health
