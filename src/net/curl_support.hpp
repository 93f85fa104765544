#pragma once
// What every user of libcurl in the client shares: the one global initialisation, and the text
// of a failed call.

#include <curl/curl.h>

#include <string>

namespace pingbot::net {

// curl_global_init, once per process, before the first handle is made.
void initialiseCurl();

// The handle's error buffer when curl filled it (it names host, port and cause), else curl's
// text for the code.
[[nodiscard]] std::string curlErrorText(const char* errorBuffer, CURLcode code);

}  // namespace pingbot::net
