/*
 * Builds the compiled-in application context. The build's version text is parsed into numbers,
 * AppConfig is filled with fixed identity, window, tray and link settings, and the logo is drawn
 * at 32 and 512 pixels. All of it is bundled with the shell's files, access list and policy, and
 * only the version parse can fail.
 */
#include "app/app_config.h"

#include <charconv>
#include <cmath>

// The one version constant of the build (the CMake project version).
#ifndef QUORVEL_APP_VERSION
#error "QUORVEL_APP_VERSION must be set by the build"
#endif

namespace quorvel::app {

// Exactly three dot-separated decimal fields and nothing after: "1.2.3" gives {1, 2, 3}, "1.2"
// fails at the missing dot and "1.2.3-rc" at the leftover text.
Result<Version> parse_version(std::string_view text) {
  std::uint32_t parts[3] = {};
  std::string_view rest = text;
  for (int i = 0; i < 3; ++i) {
    if (rest.empty() || rest.front() < '0' || rest.front() > '9') {
      return AppError::config("invalid version \"" + std::string(text) + "\"");
    }
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), parts[i]);
    // A field above the uint32 range makes from_chars report out of range, which fails; leading
    // zeros such as "01" are accepted.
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

RgbaImage product_logo(int size) {
  // Every pixel starts fully transparent; only ring and tail pixels are painted.
  RgbaImage image{size, size, std::vector<std::uint8_t>(static_cast<std::size_t>(size) * size * 4, 0)};
  const double c = size / 2.0;
  const double outer = size * 0.42, inner = size * 0.26;
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      // Distances are taken from pixel centres; for size 32 the centre is 16 and the ring lies
      // between radii 8.32 and 13.44.
      const double dx = x + 0.5 - c, dy = y + 0.5 - c;
      const double r = std::sqrt(dx * dx + dy * dy);
      // The tail: a short bar from the ring's lower right outwards.
      const double along = (dx + dy) / std::sqrt(2.0), across = (dx - dy) / std::sqrt(2.0);
      const bool ring = r <= outer && r >= inner;
      // For size 32 the tail runs from 8.32 to 16 along the diagonal and reaches 2.24 to either
      // side; where it overlaps the ring, the colour is the same.
      const bool tail = along >= inner && along <= size * 0.5 && std::abs(across) <= size * 0.07;
      if (!ring && !tail) continue;
      auto* px = &image.pixels[(static_cast<std::size_t>(y) * size + x) * 4];
      px[0] = 0x3b;
      px[1] = 0x82;
      px[2] = 0xf6;
      px[3] = 0xff;
    }
  }
  return image;
}

Result<AppContext> generate_app_context(ShellParts shell) {
  AppConfig config;
  config.product_name = "Quorvel";
  config.version_text = QUORVEL_APP_VERSION;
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
  config.tray = TrayIconConfig{
      .icon_file = "icons/icon.png",
      .id = std::nullopt,
      .tooltip = "Quorvel",
      .title = std::nullopt,
      .icon_as_template = true,
      .menu_on_left_click = true,
  };
  config.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                         "icons/icon.ico"};
  config.deep_link_scheme = "quorvel";
  config.dev_url = "http://localhost:1420/";
  config.frontend_dist = "../dist";
  // files and access are spans, so the context refers to the shell's tables, which must outlive
  // it.
  config.security.content_security_policy = std::move(shell.content_security_policy);

  // Authors and description stay empty.
  PackageInfo package{config.product_name, config.version, "", "", config.package_name};
  return AppContext{std::move(config), std::move(package), product_logo(32), product_logo(512), shell.files,
                    shell.access};
}

}  // namespace quorvel::app
