#include "shell/gtk_shell.h"

#include <gio/gio.h>
#include <glib-unix.h>
#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/deep_link.h"
#include "platform/command_runner.h"
#include "platform/open_url.h"
#include "shell/event_log.h"
#include "shell/glib_log_route.h"
#include "shell/embedded_files.h"
#include "shell/page_bridge.h"
#include "shell/page_bridge_jsc.h"
#include "shell/page_events.h"
#include "shell/resize_edges.h"
#include "shell/status_notifier_item.h"
#include "shell/window_operations.h"
#include "util/log.h"

namespace quorvel::shell {
namespace {

const log::Logger kLog{"quorvel_client_lib::shell"};

constexpr const char* kTrayIndicatorId = "quorvel-client-tray";
// The tray menu's icon: the product's own image, written for the indicator
// into a private folder it reads as an icon theme path; the theme's stock
// icon only when that cannot be written.
constexpr const char* kTrayImageName = "quorvel-tray";
constexpr const char* kFallbackTrayIconName = "network-vpn";
constexpr const char* kMenuItemIdKey = "quorvel-menu-item-id";

// Runs `fn` on the main loop's thread, always from the loop itself: never at
// once in the calling thread, which GLib would do for a thread that can take
// the context while the loop is not running (during the orderly stop), and
// the web engine must only ever be touched on its own thread. After the loop
// has ended nothing queued here runs any more.
void run_on_main_loop(std::function<void()> fn) {
  auto* task = new std::function<void()>(std::move(fn));
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      task, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

// True on the main loop's thread while the loop runs.
bool on_main_loop() { return g_main_context_is_owner(g_main_context_default()) != FALSE; }

// A command's reply on its way back to the page that asked. The answer's
// value is built in the JavaScript context of the message it answers, which
// is kept until then: a value made in any other context corrupts the web
// engine's allocator. Made, answered and released on the main thread only;
// `page` is the load of the page that sent the message, so that an answer
// for a page that has gone since is dropped.
class PageReply {
 public:
  PageReply(WebKitScriptMessageReply* reply, JSCContext* context, std::uint64_t page)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))), page_(page) {}
  ~PageReply() {
    webkit_script_message_reply_unref(reply_);
    g_object_unref(context_);
  }
  PageReply(const PageReply&) = delete;
  PageReply& operator=(const PageReply&) = delete;

  std::uint64_t page() const { return page_; }

  // Answers the message, at most once.
  void send(const Result<std::string>& answer) {
    if (sent_) return;
    sent_ = true;
    PageAnswer made = page_answer(context_, answer);
    if (made.value) {
      webkit_script_message_reply_return_value(reply_, made.value.get());
    } else {
      webkit_script_message_reply_return_error_message(reply_, made.error.c_str());
    }
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::uint64_t page_;
  bool sent_ = false;
};

// A reply shared by the copies of one command's answer callback, which the
// core may drop on any thread: its last reference is released on the main
// loop (at once when that is where it goes).
std::shared_ptr<PageReply> shared_page_reply(std::unique_ptr<PageReply> reply) {
  return std::shared_ptr<PageReply>(reply.release(), [](PageReply* done) {
    if (on_main_loop()) {
      delete done;
    } else {
      run_on_main_loop([done] { delete done; });
    }
  });
}

// Test builds only: a script that runs in the main window's own page after
// each load (top frame only), so end-to-end tests can call commands the way
// the front end does.
void add_user_script(WebKitUserContentManager* content, const std::string& source) {
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  kLog.warn("Test page script added");
}

}  // namespace

struct GtkShell::State : public app::AppHandle, public std::enable_shared_from_this<GtkShell::State> {
  GtkApplication* application = nullptr;
  const app::AppContext* context = nullptr;
  app::InvokeHandler invoke;
  std::unique_ptr<PageBridge> bridge;
  app::SetupStep setup;
  std::shared_ptr<platform::CommandRunner> runner;
  EventLog event_log;
  std::optional<std::string> test_page_script;

  bool activated = false;
  int exit_status = 0;
  std::optional<AppError> setup_error;

  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  AppIndicator* indicator = nullptr;
  app::TrayMenuHandler menu_handler;
  std::optional<std::string> tray_tooltip;  // the newest text asked for
  app::TrayIconHandler icon_handler;
  app::OpenUrlsHandler urls_handler;
  std::vector<std::vector<std::string>> pending_urls;

  // Counts the page's loads: a command answer for an earlier load has no
  // page left to go to.
  std::uint64_t page_load = 0;
  // The events on their way into the page; the tray's actions wait for a
  // page that listens to them.
  PageEvents page_events;
  // When the page's web process last ended, for the reloads that follow.
  std::vector<gint64> web_process_ends;

  // The configuration's own tray icon (no menu), beside the set-up step's.
  std::unique_ptr<StatusNotifierItem> configured_tray;
  // The private folder holding the tray menu icon's image, removed at the end.
  std::string tray_image_dir;

  ~State() override {
    if (indicator) g_object_unref(indicator);
    if (application) g_object_unref(application);
    if (!tray_image_dir.empty()) {
      g_remove((tray_image_dir + "/" + kTrayImageName + ".png").c_str());
      g_rmdir(tray_image_dir.c_str());
    }
  }

  // --- AppHandle -----------------------------------------------------------

  void emit(std::string_view event, std::string_view payload) override {
    event_log.append(event, payload);
    auto script = event_script(event, payload);
    if (!script) return;
    std::weak_ptr<State> weak = weak_from_this();
    run_on_main_loop([weak, name = std::string(event), script = std::move(*script)]() mutable {
      auto self = weak.lock();
      if (!self) return;
      self->run_in_page(self->page_events.deliver(name, std::move(script)));
    });
  }

  // Runs each in the page shown now. An action whose page turns out to
  // have gone (its web process ended before the shell heard of it) waits
  // for the next page.
  void run_in_page(std::vector<PageEvents::Due> due) {
    if (!view) return;
    for (auto& one : due) {
      if (!PageEvents::held_until_heard(one.event)) {
        webkit_web_view_evaluate_javascript(view, one.script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                            nullptr);
        continue;
      }
      struct Sent {
        std::weak_ptr<State> shell;
        std::uint64_t page;
        PageEvents::Due due;
      };
      auto* sent = new Sent{weak_from_this(), page_load, std::move(one)};
      webkit_web_view_evaluate_javascript(
          view, sent->due.script.c_str(), -1, nullptr, nullptr, nullptr,
          [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Sent> sent(static_cast<Sent*>(data));
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (value) g_object_unref(value);
            if (!error) return;
            g_error_free(error);
            auto self = sent->shell.lock();
            if (self && self->page_load != sent->page) {
              self->run_in_page(self->page_events.not_delivered(std::move(sent->due)));
            }
          },
          sent);
    }
  }

  bool has_window(std::string_view label) const override {
    return window != nullptr && context != nullptr && label == context->config.window.label;
  }

  Status show_window(std::string_view label) override {
    if (!has_window(label)) return AppError::other("No window " + std::string(label));
    gtk_widget_show(window);
    return ok();
  }

  Status focus_window(std::string_view label) override {
    if (!has_window(label)) return AppError::other("No window " + std::string(label));
    gtk_window_present(GTK_WINDOW(window));
    return ok();
  }

  void request_exit(int status) override {
    exit_status = status;
    if (application) g_application_quit(G_APPLICATION(application));
  }

  Status add_tray_icon(const app::TrayIconSpec& spec, app::TrayMenuHandler on_menu,
                       app::TrayIconHandler on_icon) override {
    if (indicator) return AppError::other("The tray icon exists already");
    const bool own_image = write_tray_image();
    AppIndicator* created =
        own_image ? app_indicator_new_with_path(kTrayIndicatorId, kTrayImageName,
                                                APP_INDICATOR_CATEGORY_APPLICATION_STATUS, tray_image_dir.c_str())
                  : app_indicator_new(kTrayIndicatorId, kFallbackTrayIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!created) return AppError::other("Failed to create the tray icon");
    GtkWidget* menu = gtk_menu_new();
    for (const auto& item : spec.items) {
      GtkWidget* entry = gtk_menu_item_new_with_label(item.label.c_str());
      gtk_widget_set_sensitive(entry, item.enabled);
      g_object_set_data_full(G_OBJECT(entry), kMenuItemIdKey, g_strdup(item.id.c_str()), g_free);
      g_signal_connect(entry, "activate", G_CALLBACK(&State::on_menu_item), this);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
    }
    gtk_widget_show_all(menu);
    if (!tray_tooltip) tray_tooltip = spec.tooltip;
    app_indicator_set_title(created, tray_tooltip->c_str());
    app_indicator_set_menu(created, GTK_MENU(menu));
    app_indicator_set_status(created, APP_INDICATOR_STATUS_ACTIVE);
    indicator = created;
    menu_handler = std::move(on_menu);
    // The indicator protocol reports no double clicks, so the icon handler
    // is kept but has no event to receive here; "Show Window" is the way.
    icon_handler = std::move(on_icon);
    return ok();
  }

  // The indicator's title is the item's Title on the bus (NewTitle tells
  // the tray), which the desktop shows as the icon's tooltip.
  void set_tray_tooltip(std::string_view text) override {
    tray_tooltip = std::string(text);
    if (indicator) app_indicator_set_title(indicator, tray_tooltip->c_str());
  }

  void post_to_main(std::function<void()> fn) override { run_on_main_loop(std::move(fn)); }

  // Writes the built-in tray image as "<private folder>/quorvel-tray.png"
  // (the folder 0700, made once); false when there is none or it fails.
  bool write_tray_image() {
    if (!context || context->tray_icon.pixels.empty()) return false;
    const app::RgbaImage& image = context->tray_icon;
    if (tray_image_dir.empty()) {
      GError* error = nullptr;
      gchar* dir = g_dir_make_tmp("quorvel-tray-XXXXXX", &error);
      if (!dir) {
        kLog.warn("Failed to make the tray image folder", {{"error", error ? error->message : ""}});
        if (error) g_error_free(error);
        return false;
      }
      tray_image_dir = dir;
      g_free(dir);
    }
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(image.pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, image.width,
                                                 image.height, image.width * 4, nullptr, nullptr);
    const std::string file = tray_image_dir + "/" + kTrayImageName + ".png";
    GError* error = nullptr;
    const bool saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr);
    g_object_unref(pixbuf);
    if (!saved) {
      kLog.warn("Failed to write the tray image", {{"error", error ? error->message : ""}});
      if (error) g_error_free(error);
    }
    return saved;
  }

  // The configuration's tray entry: an icon with the built-in tray image and
  // the entry's tooltip, no menu and no handler. Without a session bus there
  // is no tray to show it in, and the program runs on without it.
  void create_configured_tray_icon() {
    const app::TrayIconConfig& entry = context->config.tray;
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
      kLog.warn("No session bus: the configured tray icon is not shown", {{"error", error ? error->message : ""}});
      if (error) g_error_free(error);
      return;
    }
    auto item = StatusNotifierItem::create(bus, entry.id.value_or("main"), entry.tooltip, context->tray_icon);
    g_object_unref(bus);
    if (!item) {
      kLog.warn("The configured tray icon is not shown", {{"error", item.error()}});
      return;
    }
    configured_tray = std::move(*item);
  }

  void on_open_urls(app::OpenUrlsHandler handler) override {
    urls_handler = std::move(handler);
    auto queued = std::move(pending_urls);
    pending_urls.clear();
    for (const auto& urls : queued) urls_handler(urls);
  }

  // --- GTK callbacks ---------------------------------------------------------

  static void on_menu_item(GtkMenuItem* item, gpointer data) {
    auto* self = static_cast<State*>(data);
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kMenuItemIdKey));
    if (id && self->menu_handler) self->menu_handler(id);
  }

  static int on_command_line(GApplication*, GApplicationCommandLine* command_line, gpointer data) {
    auto* self = static_cast<State*>(data);
    int argc = 0;
    gchar** argv = g_application_command_line_get_arguments(command_line, &argc);
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    g_strfreev(argv);
    if (!self->activated) {
      self->activated = true;
      self->activate();
    }
    auto urls = app::deep_links_in(args);
    if (!urls.empty()) self->deliver_urls(std::move(urls));
    return 0;
  }

  static gboolean on_quit_signal(gpointer data) {
    auto* self = static_cast<State*>(data);
    kLog.info("Quit requested by signal");
    self->request_exit(0);
    return G_SOURCE_CONTINUE;
  }

  // Answers the page's requests from the embedded table; a path without an
  // entry gets the entry document, so a reload on one of the page's routes
  // shows the page again. Every answer carries the content-security policy.
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<State*>(data);
    const char* raw_uri = webkit_uri_scheme_request_get_uri(request);
    const std::string uri = raw_uri ? raw_uri : "";
    const char* raw_path = webkit_uri_scheme_request_get_path(request);
    Result<ServedFile> served = AppError::other("Not found: " + uri);
    if (self->context && is_own_page(uri)) served = serve_embedded(self->context->files, raw_path ? raw_path : "/");
    if (!served) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, served.error().display().c_str());
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    auto* body = new std::string(std::move(served->body));
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                               [](gpointer p) { delete static_cast<std::string*>(p); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_content_type(response, served->mime_type.c_str());
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // The headers replace the response's own, so they carry the type too.
    soup_message_headers_set_content_type(headers, served->mime_type.c_str(), nullptr);
    soup_message_headers_append(headers, "Content-Security-Policy", content_security_policy().c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    auto* self = static_cast<State*>(data);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      return FALSE;
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string uri = raw ? raw : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_own_page(uri)) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    // Nothing but the own page ever loads in the window; web links the user
    // follows go to the default browser.
    webkit_policy_decision_ignore(decision);
    if (platform::is_openable_url(uri) && webkit_navigation_action_is_user_gesture(action)) {
      self->open_externally(uri);
    }
    return TRUE;
  }

  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer data) {
    auto* self = static_cast<State*>(data);
    std::string message = message_json(value);
    const char* uri = self->view ? webkit_web_view_get_uri(self->view) : nullptr;
    auto pending =
        shared_page_reply(std::make_unique<PageReply>(reply, jsc_value_get_context(value), self->page_load));
    std::weak_ptr<State> weak = self->weak_from_this();
    self->bridge->handle(uri ? uri : "", message, [pending, weak](Result<std::string> answer) {
      run_on_main_loop([pending, weak, answer = std::move(answer)] {
        auto self = weak.lock();
        if (self) self->answer_page(*pending, answer);
      });
    });
    return TRUE;
  }

  // Hands a command's answer to the page that asked, while that page is
  // still the one shown; otherwise the reply is released unanswered.
  void answer_page(PageReply& reply, const Result<std::string>& answer) {
    if (!view || reply.page() != page_load) {
      kLog.debug("Command answer dropped: its page has gone");
      return;
    }
    reply.send(answer);
  }

  // The page's window operations (its title bar), checked against the
  // access list. They run here, on the main thread, and answer at once, in
  // the message's own JavaScript context.
  static gboolean on_shell_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                   gpointer data) {
    auto* self = static_cast<State*>(data);
    std::string message = message_json(value);
    const char* uri = self->view ? webkit_web_view_get_uri(self->view) : nullptr;
    Result<std::string> answer = AppError::other("No window");
    if (self->window && self->context) {
      WindowOperations operations(self->context->access);
      answer = operations.run(self->window_control, self->context->config.window.label, uri ? uri : "", message);
    }
    PageReply(reply, jsc_value_get_context(value), self->page_load).send(answer);
    return TRUE;
  }

  // A new document in the view (a load, a reload) or the end of its web
  // process: the page that was there has gone, and with it its listeners.
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event != WEBKIT_LOAD_COMMITTED) return;
    auto* self = static_cast<State*>(data);
    ++self->page_load;
    self->page_events.page_gone();
  }
  // A page whose web process ended (a crash, the memory limit, a kill) is
  // only its last painted frame: it is loaded again, and reads the state
  // afresh as every load does. A page that keeps taking its process down
  // (more than kMaxReloads ends within kReloadWindow) is left as it is,
  // rather than loaded again and again.
  static constexpr int kMaxReloads = 3;
  static constexpr gint64 kReloadWindowUs = 60 * G_USEC_PER_SEC;
  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                        gpointer data) {
    auto* self = static_cast<State*>(data);
    ++self->page_load;
    self->page_events.page_gone();
    const gint64 now = g_get_monotonic_time();
    std::erase_if(self->web_process_ends, [now](gint64 at) { return now - at > kReloadWindowUs; });
    self->web_process_ends.push_back(now);
    const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "crashed"
                      : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit"
                                                                           : "was ended";
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API ||
        self->web_process_ends.size() > static_cast<std::size_t>(kMaxReloads)) {
      kLog.warn("The page's web process ended; the page is not loaded again", {{"reason", why}});
      return;
    }
    kLog.warn("The page's web process ended; loading the page again", {{"reason", why}});
    webkit_web_view_reload(view);
  }

  void page_listens(std::string_view event) { run_in_page(page_events.listening(event)); }

  // Moves, resizes, maximizing and restoring reach the page as the shell's
  // event "shell:window-resized", so the title bar can ask again whether the
  // window is maximized.
  static gboolean on_window_changed(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<State*>(data);
    if (self->view) {
      static const std::string script = *event_script("shell:window-resized", "null");
      webkit_web_view_evaluate_javascript(self->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                          nullptr);
    }
    return FALSE;
  }

  // Closing the window, from the title bar or the window manager, ends the
  // program through the same orderly stop as Quit: the event loop ends and
  // the tunnel and ad blocking are put back before the process exits.
  static gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<State*>(data)->request_exit(0);
    return TRUE;
  }

  struct GtkWindowControl : WindowControl {
    State* state = nullptr;
    GtkWindow* window() const { return GTK_WINDOW(state->window); }
    bool is_maximized() override { return state->window && gtk_window_is_maximized(window()); }
    void minimize() override { if (state->window) gtk_window_iconify(window()); }
    void maximize() override { if (state->window) gtk_window_maximize(window()); }
    void unmaximize() override { if (state->window) gtk_window_unmaximize(window()); }
    void close() override { state->request_exit(0); }
    void page_listens(std::string_view event) override { state->page_listens(event); }
    void start_dragging() override {
      if (!state->window) return;
      GdkDisplay* display = gtk_widget_get_display(state->window);
      GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
      // The page asks once the pointer has moved with the button down; on a
      // busy machine the button may be up again by the time the call gets
      // here. A move begun then would hang on the pointer until the next click.
      if (!primary_button_down(pointer)) return;
      gint x = 0, y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      gtk_window_begin_move_drag(window(), 1, x, y, GDK_CURRENT_TIME);
    }
  };
  GtkWindowControl window_control;

  // --- building --------------------------------------------------------------

  void open_externally(std::string uri) {
    auto shared_runner = runner;
    std::thread([shared_runner, uri = std::move(uri)] {
      if (auto opened = platform::open_url(*shared_runner, uri); !opened) {
        kLog.warn("Failed to open URL", {{"error", opened.error()}});
      }
    }).detach();
  }

  void deliver_urls(std::vector<std::string> urls) {
    if (urls_handler) {
      urls_handler(urls);
    } else {
      pending_urls.push_back(std::move(urls));
    }
  }

  void create_main_window() {
    const app::WindowConfig& config = context->config.window;
    window = gtk_application_window_new(application);
    gtk_widget_set_name(window, config.label.c_str());
    gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), config.width, config.height);
    GdkGeometry hints{};
    hints.min_width = config.min_width;
    hints.min_height = config.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(GTK_WINDOW(window), config.resizable);
    gtk_window_set_decorated(GTK_WINDOW(window), config.decorations);
    if (config.centered) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    if (const app::RgbaImage& icon = context->default_window_icon; !icon.pixels.empty()) {
      // The window may outlive the context, so it gets pixels of its own.
      GdkPixbuf* borrowed = gdk_pixbuf_new_from_data(icon.pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                                     icon.height, icon.width * 4, nullptr, nullptr);
      GdkPixbuf* pixbuf = gdk_pixbuf_copy(borrowed);
      g_object_unref(borrowed);
      gtk_window_set_icon(GTK_WINDOW(window), pixbuf);
      g_object_unref(pixbuf);
    }

    WebKitWebContext* web_context = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(web_context, std::string(kPageScheme).c_str(), &State::on_scheme_request,
                                           this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kPageScheme).c_str());
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content, "script-message-with-reply-received::quorvel", G_CALLBACK(&State::on_script_message),
                     this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "quorvel", nullptr);
    g_signal_connect(content, "script-message-with-reply-received::quorvelShell",
                     G_CALLBACK(&State::on_shell_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "quorvelShell", nullptr);
    if (test_page_script) add_user_script(content, *test_page_script);
    view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager", content, nullptr));
    g_object_unref(content);
    g_object_unref(web_context);
    // QUORVEL_PAGE_CONSOLE=1 copies the page's console to standard output
    // (the window test reads it for policy violations and script errors).
    // A test page script reports through the console too.
    const char* console = g_getenv("QUORVEL_PAGE_CONSOLE");
    if ((console && std::string_view(console) == "1") || test_page_script) {
      webkit_settings_set_enable_write_console_messages_to_stdout(webkit_web_view_get_settings(view), TRUE);
    }
    g_signal_connect(view, "decide-policy", G_CALLBACK(&State::on_decide_policy), this);
    g_signal_connect(view, "load-changed", G_CALLBACK(&State::on_load_changed), this);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(&State::on_web_process_terminated), this);
    window_control.state = this;
    g_signal_connect(window, "delete-event", G_CALLBACK(&State::on_delete_event), this);
    g_signal_connect(window, "configure-event", G_CALLBACK(&State::on_window_changed), this);
    g_signal_connect(window, "window-state-event", G_CALLBACK(&State::on_window_changed), this);
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                       auto* self = static_cast<State*>(data);
                       self->view = nullptr;
                       self->window = nullptr;
                     }),
                     this);
    // No OS frame: the window's own edges resize it.
    gtk_container_add(GTK_CONTAINER(window), wrap_in_resize_edges(GTK_WINDOW(window), GTK_WIDGET(view)));
    // The entry document (config.page) also answers the origin's root, which
    // is where the page's router starts. The window test opens one of the
    // page's routes instead, as a reload there would.
    std::string start_path;
    if (const char* path = g_getenv("QUORVEL_TEST_PAGE_PATH"); path && path[0] == '/') start_path = path + 1;
    webkit_web_view_load_uri(view, page_url(start_path).c_str());
    gtk_widget_show_all(window);
    gtk_window_present(GTK_WINDOW(window));
  }

  void activate() {
    create_main_window();
    create_configured_tray_icon();
    if (!setup) return;
    if (auto done = setup(*this); !done) {
      setup_error = done.error();
      g_application_quit(G_APPLICATION(application));
    }
  }

  // Only the deep links are handed to GApplication: it must not read any
  // argument as one of its own options.
  std::vector<std::string> application_argv(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"quorvel_client"};
    for (auto& url : app::deep_links_in(args)) argv.push_back(url);
    return argv;
  }

  int run_application(const std::vector<std::string>& args) {
    auto argv_text = application_argv(args);
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    return g_application_run(G_APPLICATION(application), static_cast<int>(argv_text.size()), argv.data());
  }

  std::optional<bool> display;
  bool display_opened() {
    if (!display) display = gtk_init_check(nullptr, nullptr);
    return *display;
  }

  void ensure_application(const std::string& identifier) {
    if (application) return;
    application = gtk_application_new(identifier.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
    g_signal_connect(application, "command-line", G_CALLBACK(&State::on_command_line), this);
  }
};

GtkShell::GtkShell() : state_(std::make_shared<State>()) {
  route_glib_logs();
  state_->runner = platform::make_command_runner();
}

GtkShell::~GtkShell() = default;

std::optional<int> GtkShell::hand_over_to_running_instance(const std::vector<std::string>& arguments) {
  // GApplication's start-up would end the process on a missing display
  // before the shell can report it, so the display is opened first; without
  // one there is no instance to hand over to and `run` reports the failure.
  if (!state_->display_opened()) return std::nullopt;
  // The identifier is fixed by the configuration; it is needed here before
  // the configuration is built.
  state_->ensure_application("org.quorvel.client");
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(state_->application), nullptr, &error)) {
    kLog.warn("No session bus: running without the single-instance check", {{"error", error ? error->message : ""}});
    if (error) g_error_free(error);
    return std::nullopt;
  }
  if (!g_application_get_is_remote(G_APPLICATION(state_->application))) return std::nullopt;
  kLog.info("Handing over to the running instance");
  return state_->run_application(arguments);
}

void GtkShell::set_invoke_handler(app::InvokeHandler handler) { state_->invoke = std::move(handler); }
void GtkShell::record_events_to(std::filesystem::path file) { state_->event_log.record_to(std::move(file)); }

void GtkShell::add_test_page_script(std::string source) { state_->test_page_script = std::move(source); }

void GtkShell::set_setup(app::SetupStep setup) { state_->setup = std::move(setup); }

app::ShellRun GtkShell::run(const app::AppContext& context, const std::vector<std::string>& arguments) {
  auto& s = *state_;
  if (!s.display_opened()) {
    return {app::ShellRun::Outcome::BuildFailed, 101, AppError::other("cannot open the display")};
  }
  s.context = &context;
  s.bridge = std::make_unique<PageBridge>(s.invoke);
  s.ensure_application(context.config.identifier);
  // Quit from the tray, SIGINT, SIGTERM and SIGHUP (the session ending) all
  // end the loop the same way; the orderly stop follows it.
  const guint stop_signals[] = {g_unix_signal_add(SIGINT, &State::on_quit_signal, &s),
                                g_unix_signal_add(SIGTERM, &State::on_quit_signal, &s),
                                g_unix_signal_add(SIGHUP, &State::on_quit_signal, &s)};
  int status = s.run_application(arguments);
  // The orderly stop is what every stop signal asks for, and it follows
  // now: a second signal (Ctrl-C twice, the session's SIGHUP then SIGTERM, a
  // runner signalling its whole group) changes nothing. Removing the
  // sources would give the signals their default action back, killing the
  // program halfway through putting the tunnel and the system proxy back,
  // so they stay caught until the process exits, answered by nothing (and
  // no longer pointing at this shell).
  for (const guint id : stop_signals) {
    if (GSource* source = g_main_context_find_source_by_id(nullptr, id)) {
      g_source_set_callback(source, +[](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
    }
  }
  if (s.setup_error) return {app::ShellRun::Outcome::SetupFailed, 101, s.setup_error};
  if (status != 0) return {app::ShellRun::Outcome::Exited, status, std::nullopt};
  return {app::ShellRun::Outcome::Exited, s.exit_status, std::nullopt};
}

}  // namespace quorvel::shell
