// The compiled-in application configuration: identity, the one window, the
// deep-link scheme, the embedded front-end files and the access list of the
// shell operations the page may call. It is built once at
// start-up (on a thread of its own) into the AppContext the window shell is
// started with; nothing is read from disk.
//
//   Result<AppContext> context = generate_app_context(
//       {shell::embedded_files(), shell::shell_access_list(), shell::content_security_policy()});
//   shell.run(*context);        // creates window "main" from context->config.window
//
// The records of the embedded files and of the access list live here, with
// the rest of the configuration; the shell serves and enforces them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace quorvel::app {

// One front-end file built into the program.
struct EmbeddedAsset {
  std::string_view path;       // "/index.html", "/assets/index-abc.js"
  std::string_view mime_type;  // "text/html"
  std::string_view brotli;     // the file's bytes, compressed (static storage)
  std::size_t plain_size = 0;  // the file's size before compression
};

// The table of them, sorted by path.
using EmbeddedFiles = std::span<const EmbeddedAsset>;

// One grant of a shell operation: "module:command", the window label it is
// granted to, and (always) only for the program's own page.
struct ShellGrant {
  std::string_view operation;
  std::string_view window = "main";
};

using ShellAccessList = std::span<const ShellGrant>;

struct Version {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;
  bool operator==(const Version&) const = default;
};

struct WindowConfig {
  std::string label;
  std::string page;   // path of the entry document in the embedded files
  std::string title;
  int width = 0;      // logical pixels
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool centered = false;
  bool decorations = true;  // the OS frame and title bar
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool visible = true;
  bool focused = true;
  bool focusable = true;
  bool shadow = true;
  bool accepts_dropped_files = true;
  bool link_previews = true;
  // Off in the program's window; listed so that a change shows in review.
  bool fullscreen = false;
  bool maximized = false;
  bool transparent = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool skip_taskbar = false;
  bool content_protected = false;
  bool visible_on_all_workspaces = false;
  bool private_browsing = false;
  bool zoom_hotkeys = false;
  bool browser_extensions = false;
  bool https_page_origin = false;
};

// The configuration's own tray entry (the set-up step adds the tray icon
// with the menu; see app/tray_menu.h).
struct TrayIconConfig {
  std::string icon_file;               // "icons/icon.png"; the built-in tray image at run time
  std::optional<std::string> id;       // none: the shell's default id "main"
  std::string tooltip;
  std::optional<std::string> title;
  bool icon_as_template = false;
  bool menu_on_left_click = false;     // there is no menu, so a click does nothing
};

struct SecurityConfig {
  // Every answer of the page's scheme carries this policy (the page's own
  // files only, no objects or frames, the monitor's hosts for requests).
  std::string content_security_policy;
};

struct AppConfig {
  std::string product_name;
  std::string version_text;
  Version version;
  std::string identifier;
  std::string package_name;
  WindowConfig window;
  TrayIconConfig tray;
  std::vector<std::string> bundle_icons;
  std::string deep_link_scheme;
  std::string dev_url;        // the page during development
  std::string frontend_dist;  // the build output embedded at build time, relative to the configuration
  SecurityConfig security;
};

// What the shell reports about the program's package.
struct PackageInfo {
  std::string name;
  Version version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// Raw RGBA pixels, 4 bytes a pixel, rows top to bottom.
struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;
};

struct AppContext {
  AppConfig config;
  PackageInfo package;
  RgbaImage default_window_icon;  // 32 x 32
  RgbaImage tray_icon;            // 512 x 512
  EmbeddedFiles files;      // the front end, served by the shell's own scheme
  ShellAccessList access;   // the shell operations the page may call
};

// What the shell contributes: its embedded front end, the access list of its
// operations and the policy its page is served with.
struct ShellParts {
  EmbeddedFiles files;
  ShellAccessList access;
  std::string content_security_policy;
};

// Builds the context from constants and the shell's parts; fails only when
// one of the constants does not parse (the version text).
Result<AppContext> generate_app_context(ShellParts shell);

// The product logo as RGBA pixels of `size` x `size`: a ring in the accent
// colour with a tail, on a transparent ground.
RgbaImage product_logo(int size);

// Parses "major.minor.patch" of decimal numbers without sign or leading "+".
Result<Version> parse_version(std::string_view text);

}  // namespace quorvel::app
