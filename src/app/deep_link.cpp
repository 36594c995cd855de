#include "app/deep_link.h"

#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

#include "util/log.h"

namespace quorvel::app {
namespace {

const log::Logger kLog{"quorvel_client_lib::deep_link"};

bool has_scheme(std::string_view text, std::string_view scheme) {
  if (text.size() <= scheme.size() || text[scheme.size()] != ':') return false;
  return std::equal(scheme.begin(), scheme.end(), text.begin(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  });
}

}  // namespace

std::vector<std::string> deep_links_in(const std::vector<std::string>& arguments) {
  std::vector<std::string> urls;
  for (const auto& arg : arguments) {
    if (has_scheme(arg, kDeepLinkScheme)) urls.push_back(arg);
  }
  return urls;
}

std::string url_for_log(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return "<invalid URL>";
  std::string out(parsed->scheme());
  out += ':';
  if (parsed->has_authority()) {
    out += "//";
    out += parsed->encoded_host();
  }
  out += parsed->encoded_path();
  return out;
}

void on_deep_link_urls(EventEmitter& emitter, const std::vector<std::string>& urls) {
  std::string listed = "[";
  for (std::size_t i = 0; i < urls.size(); ++i) {
    if (i) listed += ", ";
    listed += url_for_log(urls[i]);
  }
  listed += "]";
  kLog.info("Deep link received", {{"urls", listed}});
  for (const auto& url : urls) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) continue;
    std::string text(parsed->buffer());
    if (text.find("auth/callback") == std::string::npos) continue;
    emitter.emit("oauth-callback", nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
}

}  // namespace quorvel::app
