/*
 * Runs curl's global set-up behind a once-flag, where concurrent first callers wait until it is
 * done, and words failed calls.
 */
#include "net/curl_support.hpp"

#include <mutex>

namespace pingbot::net {

void initialiseCurl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string curlErrorText(const char* errorBuffer, CURLcode code) {
    if (errorBuffer != nullptr && errorBuffer[0] != '\0') return std::string(errorBuffer);
    return curl_easy_strerror(code);
}

}  // namespace pingbot::net
