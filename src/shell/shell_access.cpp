/*
 * Grants shell operations to the page by table. check_shell_access first refuses any URI that
 * is_own_page rejects, then allows an operation only when a grant's operation and window both
 * match exactly. Everything else gets "Not allowed: <operation>". kRefused is never consulted
 * here; it is only handed out by refused_shell_operations.
 */
#include "shell/shell_access.h"

#include "shell/page_bridge.h"

namespace quorvel::shell {
namespace {

// Each entry names only the operation, so its window field takes ShellGrant's default. The counts
// in the group comments must be kept in step when entries are added.
constexpr ShellGrant kGrants[] = {
    // app (7)
    {"app:version"}, {"app:name"}, {"app:identifier"}, {"app:bundle-type"}, {"app:shell-version"},
    {"app:register-listener"}, {"app:remove-listener"},
    // event (4)
    {"event:emit"}, {"event:emit-to"}, {"event:listen"}, {"event:unlisten"},
    // image (5)
    {"image:new"}, {"image:from-bytes"}, {"image:from-path"}, {"image:rgba"}, {"image:size"},
    // menu (22)
    {"menu:new"}, {"menu:append"}, {"menu:prepend"}, {"menu:insert"}, {"menu:remove"}, {"menu:remove-at"},
    {"menu:items"}, {"menu:get"}, {"menu:popup"}, {"menu:create-default"}, {"menu:set-as-app-menu"},
    {"menu:set-as-window-menu"}, {"menu:text"}, {"menu:set-text"}, {"menu:is-enabled"}, {"menu:set-enabled"},
    {"menu:set-accelerator"}, {"menu:set-as-windows-menu"}, {"menu:set-as-help-menu"}, {"menu:is-checked"},
    {"menu:set-checked"}, {"menu:set-icon"},
    // path (8)
    {"path:resolve-directory"}, {"path:resolve"}, {"path:normalize"}, {"path:join"}, {"path:dirname"},
    {"path:extname"}, {"path:basename"}, {"path:is-absolute"},
    // resources (1)
    {"resources:close"},
    // tray (11)
    {"tray:new"}, {"tray:get-by-id"}, {"tray:remove-by-id"}, {"tray:set-icon"}, {"tray:set-menu"},
    {"tray:set-tooltip"}, {"tray:set-title"}, {"tray:set-visible"}, {"tray:set-temp-dir-path"},
    {"tray:set-icon-as-template"}, {"tray:set-show-menu-on-left-click"},
    // web view (4)
    {"webview:get-all"}, {"webview:position"}, {"webview:size"}, {"webview:toggle-devtools"},
    // window (31): the default set's queries and toggle-maximize, then the
    // title bar's explicit grants.
    {"window:get-all"}, {"window:scale-factor"}, {"window:inner-position"}, {"window:outer-position"},
    {"window:inner-size"}, {"window:outer-size"}, {"window:is-fullscreen"}, {"window:is-minimized"},
    {"window:is-maximized"}, {"window:is-focused"}, {"window:is-decorated"}, {"window:is-resizable"},
    {"window:is-maximizable"}, {"window:is-minimizable"}, {"window:is-closable"}, {"window:is-visible"},
    {"window:is-enabled"}, {"window:title"}, {"window:current-monitor"}, {"window:primary-monitor"},
    {"window:available-monitors"}, {"window:monitor-from-point"}, {"window:cursor-position"}, {"window:theme"},
    {"window:is-always-on-top"}, {"window:toggle-maximize"},
    {"window:close"}, {"window:minimize"}, {"window:maximize"}, {"window:unmaximize"}, {"window:start-dragging"},
    // URL opening (1)
    {"opener:open-url"},
};

// Operations deliberately left out of kGrants. Listing one here does not block it by itself,
// because the check reads only the grant list.
constexpr std::string_view kRefused[] = {
    "deep-link:get-current", "deep-link:is-registered", "deep-link:register", "deep-link:unregister",
    "opener:execute", "opener:spawn", "opener:kill", "opener:stdin-write",
    "window:create", "window:destroy", "window:show", "window:hide", "window:center", "window:unminimize",
    "window:start-resize-dragging", "window:request-user-attention", "window:set-title", "window:set-size",
    "window:set-position", "window:set-decorations", "window:set-fullscreen", "window:set-always-on-top",
    "webview:create", "webview:close", "webview:show", "webview:hide", "webview:reparent", "webview:print",
    "webview:set-zoom", "webview:set-size", "webview:clear-all-browsing-data",
    "app:show", "app:hide", "app:default-window-icon", "app:set-theme", "app:set-dock-visibility",
    "app:fetch-data-store-identifiers", "app:remove-data-store",
};

}  // namespace

// Hands out the table itself as the list, so check_shell_access(shell_access_list(), ...) uses
// exactly these grants.
ShellAccessList shell_access_list() { return kGrants; }

std::span<const std::string_view> refused_shell_operations() { return kRefused; }

Status check_shell_access(ShellAccessList list, std::string_view operation, std::string_view window_label,
                          std::string_view page_uri) {
  // Built once for both refusals; for example, "window:create" gives "Not allowed: window:create".
  const std::string refusal = "Not allowed: " + std::string(operation);
  // The origin is checked before the grants, so a foreign page is refused with the extra reason
  // even for an operation that is granted.
  if (!is_own_page(page_uri)) return AppError::other(refusal + " (not the program's own page)");
  // A linear scan with exact matching: a grant for the same operation but another window label
  // does not count, and duplicate entries are harmless.
  for (const auto& grant : list) {
    if (grant.operation == operation && grant.window == window_label) return ok();
  }
  // Operations that are unknown, listed in kRefused, or granted only to another window all get
  // this same text.
  return AppError::other(refusal);
}

}  // namespace quorvel::shell
