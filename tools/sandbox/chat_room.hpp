#pragma once
// Posting a message, from anyone: it is stored, shown in the transcript and handed to the
// gateway, which dispatches MESSAGE_CREATE to every session.

#include <functional>
#include <string>

#include "chat_store.hpp"
#include "transcript.hpp"

namespace pingbot::sandbox {

class ChatRoom {
  public:
    using Delivery = std::function<void(const ChatMessageRecord&)>;

    ChatRoom(ChatStore& store, Transcript& transcript) : store_(store), transcript_(transcript) {}

    // Set once, before the services start.
    void setDelivery(Delivery deliver) { deliver_ = std::move(deliver); }

    ChatMessageRecord post(std::string channelId, ChatUserRecord author, std::string content,
                           MessageExtras extras = {}, MessageKind kind = {});

    ChatStore& store() { return store_; }

  private:
    ChatStore& store_;
    Transcript& transcript_;
    Delivery deliver_;
};

}  // namespace pingbot::sandbox
