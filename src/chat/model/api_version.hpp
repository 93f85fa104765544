#pragma once
// The one version of Discord's API that the client speaks, on REST ("api/v9/") and on the
// gateway ("?v=9&encoding=json") alike.

namespace pingbot::chat::model {

inline constexpr int discordApiVersion = 9;

}  // namespace pingbot::chat::model
