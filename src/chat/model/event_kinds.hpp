#pragma once
// What handlers receive, by event name: the records of the dispatches in knownEventKinds and of
// the client's own notifications. Every record type has exactly one name, so a handler's record
// type alone says which event it is registered for.

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "base/result.hpp"
#include "chat/model/event_decode.hpp"
#include "chat/model/gateway_message.hpp"
#include "chat/model/records.hpp"
#include "chat/model/throttle_notice.hpp"

namespace pingbot::chat::model {

// The connect notification: a connection has handled its first gateway message.
struct ConnectNotice {};
// The disconnect notification: a close of the gateway has ended.
struct DisconnectNotice {};
struct RawDispatch;

// Every record a delivery can carry. The dispatch kinds come first, in the order of
// knownEventKinds; ThrottleNotice is the rate-limit notification's record.
using EventRecord = std::variant<ReadyRecord, ResumedRecord, IncomingMessage, MessageUpdate,
                                 MessageDelete, MessageDeleteBulk, UserUpdate, InteractionCreate,
                                 ConnectNotice, DisconnectNotice, ThrottleNotice, RawDispatch>;

// The raw-dispatch notification: every "op" 0 message as received, with its decoded record when
// "t" is a known kind (null otherwise).
struct RawDispatch {
    GatewayMessage message;
    std::shared_ptr<const EventRecord> record;
};

// The event name of each record type, by its place in EventRecord. The notifications' names are
// lower case, so no dispatch of Discord's ever carries one.
inline constexpr std::array<std::string_view, std::variant_size_v<EventRecord>> eventNames = {
    "READY",          "RESUMED",
    "MESSAGE_CREATE", "MESSAGE_UPDATE",
    "MESSAGE_DELETE", "MESSAGE_DELETE_BULK",
    "USER_UPDATE",    "INTERACTION_CREATE",
    "connect",        "disconnect",
    "rate-limit",     "raw-dispatch",
};
inline constexpr size_t dispatchKindCount = 8;

namespace detail {
template <class Record, class... Alternatives>
constexpr size_t indexIn(const std::variant<Alternatives...>*) {
    constexpr bool matches[] = {std::is_same_v<Record, Alternatives>...};
    for (size_t i = 0; i < sizeof...(Alternatives); ++i) {
        if (matches[i]) return i;
    }
    return sizeof...(Alternatives);
}
}  // namespace detail

// The record types that handlers can be registered for.
template <class Record>
concept EventRecordType = detail::indexIn<Record>(static_cast<const EventRecord*>(nullptr))
< std::variant_size_v<EventRecord>;

template <EventRecordType Record>
inline constexpr size_t recordIndex =
    detail::indexIn<Record>(static_cast<const EventRecord*>(nullptr));

template <EventRecordType Record>
inline constexpr std::string_view eventNameOf = eventNames[recordIndex<Record>];

// The place in EventRecord of the record delivered under `name`; npos for a name nobody delivers.
// Names compare exactly: whole text, case-sensitive.
[[nodiscard]] constexpr size_t indexOfEventName(std::string_view name) {
    for (size_t i = 0; i < eventNames.size(); ++i) {
        if (eventNames[i] == name) return i;
    }
    return std::string_view::npos;
}

// One dispatch kind: its name, and how its "d" becomes a fresh record of its own type.
struct EventKind {
    std::string_view name;
    // Replaces `record` with the kind's empty record and decodes `json` into it. On failure the
    // record keeps what was decoded before the fault.
    Result<> (*decode)(JsonText json, EventRecord& record);
};

// The dispatches that are decoded and delivered; any other "t" only reaches the raw-dispatch
// notification. Fixed for the life of the process.
extern const std::array<EventKind, dispatchKindCount> knownEventKinds;

// The kind named exactly `name`, or null.
[[nodiscard]] const EventKind* findEventKind(std::string_view name);

}  // namespace pingbot::chat::model
