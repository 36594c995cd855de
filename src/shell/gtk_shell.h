// GtkShell: the window shell on Linux. GTK 3 for the window, WebKitGTK 4.1
// for the page (served from the program's own scheme "quorvel-app"), an
// Ayatana AppIndicator for the tray icon, and GApplication on the session
// bus for one instance per user: a second start hands its deep links to the
// running instance and ends.
//
//   shell::GtkShell shell;
//   app::run(shell, ...);          // the start-up sequence drives it
//
// Everything but `emit` and command replies runs on the main thread.
#pragma once

#include <filesystem>

#include <memory>
#include <string>
#include <vector>

#include "app/window_shell.h"

namespace quorvel::shell {

class GtkShell : public app::WindowShell {
 public:
  GtkShell();
  ~GtkShell() override;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  std::optional<int> hand_over_to_running_instance(const std::vector<std::string>& arguments) override;
  void set_invoke_handler(app::InvokeHandler handler) override;
  void set_setup(app::SetupStep setup) override;
  // Test builds only: every event the page receives is also appended to `file`.
  void record_events_to(std::filesystem::path file);
  app::ShellRun run(const app::AppContext& context, const std::vector<std::string>& arguments) override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quorvel::shell
