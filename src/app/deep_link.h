// Deep links: URLs of the program's scheme "quorvel" that the OS hands to the
// program (the OAuth sign-in returns through "quorvel://auth/callback").
//
//   auto urls = deep_links_in(arguments);          // from a start's arguments
//   on_deep_link_urls(app, urls);                  // emits "oauth-callback" per callback URL
//
// The log line names scheme, host and path only: the query of a callback
// holds the one-time OAuth code.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/event_emitter.h"

namespace quorvel::app {

inline constexpr std::string_view kDeepLinkScheme = "quorvel";

// The arguments that are URLs of the scheme (scheme matched without regard
// to case), in order.
std::vector<std::string> deep_links_in(const std::vector<std::string>& arguments);

// "scheme://host/path" of a URL, without user information, port, query or
// fragment; "<invalid URL>" when it does not parse.
std::string url_for_log(std::string_view url);

// Logs one line listing the URLs (in their log form), then emits
// "oauth-callback" with the URL text as a JSON string for each URL, in
// order, whose text contains "auth/callback". Texts that are not URLs are
// skipped.
void on_deep_link_urls(EventEmitter& emitter, const std::vector<std::string>& urls);

}  // namespace quorvel::app
