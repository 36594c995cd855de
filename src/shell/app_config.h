// The compiled-in application configuration: identity, the one window, the
// deep-link scheme, the embedded front-end files and the access list of the
// shell operations the page may call. It is built once at
// start-up (on a thread of its own) into the AppContext the window shell is
// started with; nothing is read from disk.
//
//   Result<AppContext> context = generate_app_context();
//   shell.run(*context);        // creates window "main" from context->config.window
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "shell/embedded_files.h"
#include "shell/shell_access.h"
#include "util/result.h"

namespace quorvel::shell {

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
};

struct AppConfig {
  std::string product_name;
  std::string version_text;
  Version version;
  std::string identifier;
  std::string package_name;
  WindowConfig window;
  std::string deep_link_scheme;
  std::string dev_url;
};

struct AppContext {
  AppConfig config;
  EmbeddedFiles files;      // the front end, served by the shell's own scheme
  ShellAccessList access;   // the shell operations the page may call
};

// Builds the context from constants; fails only when one of them does not
// parse (the version text, the development address).
Result<AppContext> generate_app_context();

// Parses "major.minor.patch" of decimal numbers without sign or leading "+".
Result<Version> parse_version(std::string_view text);

}  // namespace quorvel::shell
