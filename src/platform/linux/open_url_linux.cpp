#include "platform/open_url.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace quorvel::platform {

bool is_openable_url(std::string_view url) {
  std::string lower(url.substr(0, 8));
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  bool scheme_ok = lower.rfind("http://", 0) == 0 || lower.rfind("https://", 0) == 0;
  if (!scheme_ok) return false;
  std::size_t host_start = lower.rfind("https://", 0) == 0 ? 8 : 7;
  if (url.size() <= host_start) return false;
  return std::none_of(url.begin(), url.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f; });
}

Status open_url(CommandRunner& runner, std::string_view url) {
  if (!is_openable_url(url)) return AppError::other("Refusing to open \"" + std::string(url) + "\"");
  auto out = runner.run({"xdg-open", std::string(url)});
  if (!out) return out.error();
  if (out->exit_code != 0) {
    return AppError::other("xdg-open failed with status " + std::to_string(out->exit_code) + ": " + out->stderr_text);
  }
  return ok();
}

}  // namespace quorvel::platform
