/*
 * Accepts a text only if it is an http or https address with something after the scheme and no
 * space, control byte or DEL, then builds the opener's argv and runs it through the CommandRunner.
 * When an invoking user is given, the argv runs xdg-open through setpriv and env as that user with
 * that user's home. open_url looks up the invoking user itself and open_url_as takes it as an
 * argument. A refusal, a launch failure or a nonzero exit each become an error.
 */
#include "platform/linux/open_url_linux.h"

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
  // Any byte at or below 0x20 (space, newline, control) or DEL refuses the whole address, so it
  // stays one argument; the scheme check already keeps it from starting with a dash.
  return std::none_of(url.begin(), url.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f; });
}

std::vector<std::string> open_url_argv(std::string_view url,
                                       const std::optional<LinuxKnownFolders::InvokingUser>& as_user) {
  if (!as_user) return {"xdg-open", std::string(url)};
  // setpriv sets real and effective uid and gid and the user's supplementary groups; "--" ends
  // setpriv's options, and env sets HOME before xdg-open starts.
  return {"setpriv", "--reuid=" + std::to_string(as_user->uid), "--regid=" + std::to_string(as_user->gid),
          "--init-groups", "--", "env", "HOME=" + as_user->home, "xdg-open", std::string(url)};
}

Status open_url(CommandRunner& runner, std::string_view url) {
  return open_url_as(runner, url, LinuxKnownFolders(linux_system_deps()).invoking_user());
}

Status open_url_as(CommandRunner& runner, std::string_view url,
                   const std::optional<LinuxKnownFolders::InvokingUser>& as_user) {
  if (!is_openable_url(url)) return AppError::other("Refusing to open \"" + std::string(url) + "\"");
  auto out = runner.run(open_url_argv(url, as_user));
  if (!out) return out.error();
  if (out->exit_code != 0) {
    return AppError::other("xdg-open failed with status " + std::to_string(out->exit_code) + ": " + out->stderr_text);
  }
  return ok();
}

}  // namespace quorvel::platform
