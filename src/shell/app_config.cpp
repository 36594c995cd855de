/*
 * Assembles the application's fixed context: product name, identifiers, the main window's
 * settings, the link scheme and the development address. It also includes the version, taken from
 * the build's macro and checked by parse_version.
 */
#include "shell/app_config.h"

#include <charconv>

// The one version constant of the build (the CMake project version).
#ifndef QUORVEL_APP_VERSION
#error "QUORVEL_APP_VERSION must be set by the build"
#endif

namespace quorvel::shell {

// Accepts exactly three dot-separated decimal numbers, each fitting in 32 bits. "1.2.3" and
// "01.2.3" parse, while "1.2", "v1.2.3", "1.2.3-rc1" and "1..3" all give the same config error
// naming the whole text.
Result<Version> parse_version(std::string_view text) {
  std::uint32_t parts[3] = {};
  std::string_view rest = text;
  for (int i = 0; i < 3; ++i) {
    if (rest.empty() || rest.front() < '0' || rest.front() > '9') {
      return AppError::config("invalid version \"" + std::string(text) + "\"");
    }
    // A value above 4294967295 fails here with result_out_of_range.
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), parts[i]);
    if (ec != std::errc{}) return AppError::config("invalid version \"" + std::string(text) + "\"");
    rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
    if (i < 2) {
      if (rest.empty() || rest.front() != '.') return AppError::config("invalid version \"" + std::string(text) + "\"");
      rest.remove_prefix(1);
    }
  }
  if (!rest.empty()) return AppError::config("invalid version \"" + std::string(text) + "\"");
  return Version{parts[0], parts[1], parts[2]};
}

Result<AppContext> generate_app_context() {
  AppConfig config;
  config.product_name = "Quorvel";
  config.version_text = QUORVEL_APP_VERSION;
  // A malformed build version makes the whole context fail rather than fall back to a default.
  auto version = parse_version(config.version_text);
  if (!version) return version.error();
  config.version = *version;
  config.identifier = "org.quorvel.client";
  config.package_name = "quorvel-client";
  config.window = WindowConfig{
      .label = "main",
      .page = "index.html",
      .title = "Quorvel",
      .width = 900,
      .height = 600,
      .min_width = 380,
      .min_height = 640,
      .centered = true,
      .decorations = false,
      .resizable = true,
  };
  config.deep_link_scheme = "quorvel";
  config.dev_url = "http://localhost:1420/";
  return AppContext{std::move(config), embedded_files(), shell_access_list()};
}

}  // namespace quorvel::shell
