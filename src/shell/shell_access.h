// The access list of the window shell's own operations. The program's named
// commands are not gated; the shell's operations (window, events, menus,
// tray, paths, images, web views, app, resources, URL opening) are allowed
// only when the list grants them to the calling window and the call comes
// from the program's own page. The list is fixed at build time.
//
//   if (auto allowed = check_shell_access(shell_access_list(), "window:minimize", "main", page_uri); !allowed)
//     reply(allowed.error());
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "app/app_config.h"
#include "util/result.h"

namespace quorvel::shell {

using app::ShellAccessList;
using app::ShellGrant;

// The resolved list: the shell's default set plus the title bar's window
// operations and URL opening, every one for window "main" only.
ShellAccessList shell_access_list();

// Operations that are never granted, named so that a change of the list
// that lets one of them in fails its test. Nothing is denied by name at run
// time: everything outside the list is refused.
std::span<const std::string_view> refused_shell_operations();

// Ok when `operation` is granted to `window_label` and `page_uri` is the
// program's own page; otherwise the refusal the page receives.
Status check_shell_access(ShellAccessList list, std::string_view operation, std::string_view window_label,
                          std::string_view page_uri);

}  // namespace quorvel::shell
