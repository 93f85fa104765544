#pragma once
// The REST side of a ChatSession: one HTTP client for the session's life, restRequest with its
// rate limiter, retries and error values, and the channel messages.
//
// Messages for one channel go out through that channel's reply queue, in the order they were
// handed over, one at a time, each at most once. At most replySenderLimit threads send replies
// at once, over all channels: a caller that finds its channel idle and a sender's place free
// sends on its own thread, with no hand-off; every other message waits in its channel's queue,
// and the channels with messages waiting take turns, one message a turn, oldest first, on the
// threads that hold the places (a queueing caller, after its own message, serves them until none
// waits). So a stall of any size costs at most replySenderLimit threads and the queued texts,
// which replyQueueLimit bounds per channel and replyBacklogLimit over all channels. A channel in
// line whose bucket is spent rests until its reset instead of holding a place through the wait
// (one sender keeps the time); a 429 met in an exchange is still waited out by its sender.

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/diagnostics.hpp"
#include "base/result.hpp"
#include "chat/model/records.hpp"
#include "chat/rest/rest_decode.hpp"
#include "chat/rest/rest_errors.hpp"
#include "chat/rest/rest_settings.hpp"
#include "chat/rest/throttle.hpp"

namespace pingbot::chat::rest {

// How one request differs from the bot's usual ones.
struct RequestOptions {
    bool authorized = true;        // sends the Authorization header
    bool underGlobalLimit = true;  // waits for the global block
    // How lines and error texts name the URL, when the URL itself holds a secret; empty: the URL.
    std::string shownUrl{};
};

class RestClient {
  public:
    RestClient(RestSettings settings, const base::Diagnostics& diagnostics);
    // Ends every wait of the rate limiter, lets each exchange in flight finish, and fails the
    // messages still queued (one error line per channel).
    ~RestClient();
    RestClient(const RestClient&) = delete;
    RestClient& operator=(const RestClient&) = delete;

    // serviceOrigin + "api/v9/".
    [[nodiscard]] std::string restApiBase() const;
    // "DiscordBot (<project URL>, v<version>)".
    [[nodiscard]] std::string userAgentText() const;

    // One REST exchange with rate limiting and retries; the answer body on a 200, 201 or 204.
    // `body` is JSON text, sent unchanged on every attempt; an empty `bucketKey` means the URL up
    // to its first "?". Blocks through every wait and retry. Errors:
    //  - ErrorKind::transport: no answer (connection, TLS, proxy, time-out, malformed URL) or a
    //    failed body read; the text names method, URL and cause;
    //  - ErrorKind::parse: a rate-limit header that does not read (the body is left unread), or
    //    a 429 body that does not decode (the reader's text; also written as a level-0 line);
    //  - ErrorKind::httpStatus: any other status (detail: HttpStatusError), including
    //    "Exceeded Max retries HTTP ..." after the fourth 502;
    //  - ErrorKind::throttled: a 429 while retryWhenThrottled is off (detail: ThrottleNotice);
    //  - ErrorKind::plain: the client is being destroyed.
    // A 429 blocks its bucket (a global one: every request) for the longer of the body's
    // retry_after and the Retry-After header, at least until the reset its headers set; one that
    // names neither waits restThrottledWait, doubled per 429 in a row. Any wait an answer sets is
    // cut to restWaitLimit (with a warning line). Each 429 writes a warning
    // line with the URL, the wait and the count of 429s in the last 10 minutes; every 1,000th in
    // that time also writes an error line (10,000 refused requests in 10 minutes get a client
    // banned).
    [[nodiscard]] Result<std::string> restRequest(std::string_view method, std::string_view url,
                                                  std::optional<std::string> body,
                                                  std::string_view bucketKey,
                                                  const RequestOptions& options = {});

    // POSTs {"content":...,"embeds":null,"tts":false,"components":null} to the channel through
    // its reply queue and decodes the created message; blocks until then. On an idle channel with
    // a sender's place free the calling thread sends it; otherwise it waits for its turn. Errors:
    // restRequest's, a full queue ("reply to channel <id> dropped: ..."), and "json unmarshal: " +
    // the reader's text when the answer is not a message. A message that was not sent also writes
    // an error line naming the channel and the reason.
    [[nodiscard]] Result<model::IncomingMessage> sendChannelMessage(std::string_view channelId,
                                                                    std::string_view content);

    // The same POST, handed to the channel's reply queue. On an idle channel with a sender's
    // place free the calling thread sends it, and then serves the channels whose messages wait
    // for a sender (its own included) until none waits, before it returns; otherwise it only
    // queues and returns at once. What becomes of a message is told only by lines: one that is
    // not sent (a full queue, a time-out, an error status, a refusal) writes one error line with
    // the channel and the reason. False when it was dropped at once.
    bool queueChannelMessage(std::string_view channelId, std::string_view content);

    // The invalid answers (401, 403, 429 but of the shared scope) of the last 10 minutes, which
    // the guard against the service's ban counts.
    [[nodiscard]] size_t invalidRequests() const;

    // Messages queued or being sent, over all channels.
    [[nodiscard]] size_t pendingMessages() const;

    // The session's rate limiter (for inspection).
    [[nodiscard]] RequestThrottle& throttle();

  private:
    struct State;
    // Adds a message for the channel at `url` to its reply queue; `result` (blocking senders)
    // gets the outcome. True when the channel was idle and a sender's place free: the message is
    // left in `body`, and the caller, which now holds the place and the channel, sends it itself
    // and then calls endOwnTurn. Errors (also written as lines): a full queue or backlog, the
    // client closing.
    Result<bool> enqueueReply(std::string_view channelId, const std::string& url, std::string& body,
                              std::shared_ptr<std::promise<Result<std::string>>> result);
    // After a refusal that says the bot may not post in the channel: no reply goes there for
    // channelSilence, what waits for it is dropped, and one line says so.
    void silenceChannel(const std::string& url, std::string_view channelId, const Error& refusal);
    // The POST of one message; a failure writes the line.
    Result<std::string> sendReply(const std::string& url, std::string_view channelId,
                                  std::string body);
    // After a caller's own send: the channel goes back in line when more wait for it. With
    // `serve`, the caller then serves the waiting channels; without, it leaves them to the other
    // senders, or to a worker it starts when it was the last (serving them itself when no thread
    // can be had).
    void endOwnTurn(const std::string& url, bool serve);
    // With the reply lock held (in `lock`) and a sender's place: sends the waiting channels'
    // messages, one a turn, until none waits or the client closes; then gives up the place.
    void serveReplies(std::unique_lock<std::mutex>& lock);

    std::unique_ptr<State> state_;
};

// The body of a channel message: exactly four members, in order, with no white space.
[[nodiscard]] std::string channelMessageBody(std::string_view content);

// `text` as one path segment: bytes that cannot stand in one (anything but letters, digits, "-",
// "_" and "~") are percent-encoded, so text from the service never changes the route.
[[nodiscard]] std::string pathSegment(std::string_view text);

// restApiBase + "channels/" + the channel id + "/messages"; bytes of the id that cannot stand in
// a path segment (anything but letters, digits, "-", "_" and "~") are percent-encoded, so a
// snowflake is left as it is.
[[nodiscard]] std::string channelMessagesUrl(std::string_view restApiBase,
                                             std::string_view channelId);

}  // namespace pingbot::chat::rest
