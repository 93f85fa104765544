/*
 * Pairs a dispatch name with the function that decodes its payload into an EventRecord. Each row
 * is built from a record type alone, so its name and decoder cannot disagree. findEventKind
 * returns a pointer into that constant table, or null.
 */
#include "chat/model/event_kinds.hpp"

#include "chat/model/event_decode.hpp"

namespace pingbot::chat::model {

namespace {

template <class Record>
Result<> decodeAs(JsonText json, EventRecord& record) {
    // An absent "d" reads like null: an empty record.
    if (json.text.empty()) {
        record.emplace<Record>();
        return {};
    }
    // emplace destroys the old alternative before decoding starts, so json must not point into
    // text that record itself holds.
    return decodeRecord(json, record.emplace<Record>());
}

template <class Record>
constexpr EventKind kindOf() {
    return EventKind{eventNameOf<Record>, &decodeAs<Record>};
}

}  // namespace

// An alternative inserted into EventRecord without its name shifts these pairs and stops the
// build.
static_assert(eventNameOf<ReadyRecord> == "READY" &&
              eventNameOf<IncomingMessage> == "MESSAGE_CREATE" &&
              eventNameOf<UserUpdate> == "USER_UPDATE" && eventNameOf<ConnectNotice> == "connect" &&
              eventNameOf<ThrottleNotice> == "rate-limit" &&
              eventNameOf<RawDispatch> == "raw-dispatch");

const std::array<EventKind, dispatchKindCount> knownEventKinds = {
    kindOf<ReadyRecord>(),   kindOf<ResumedRecord>(),     kindOf<IncomingMessage>(),
    kindOf<MessageUpdate>(), kindOf<MessageDelete>(),     kindOf<MessageDeleteBulk>(),
    kindOf<UserUpdate>(),    kindOf<InteractionCreate>(),
};

const EventKind* findEventKind(std::string_view name) {
    for (const EventKind& kind : knownEventKinds) {
        if (kind.name == name) return &kind;
    }
    return nullptr;
}

}  // namespace pingbot::chat::model
