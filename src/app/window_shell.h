// WindowShell: the desktop window shell as the start-up sequence configures
// and runs it. It holds only the window, the tray and the way across to the
// core: page commands go to the dispatcher it is given, events and replies
// come back through its AppHandle. It always offers opening web links in the
// default browser and delivering deep links. The dispatcher and the set-up
// step are registered first; `run` then builds the application from the
// configuration, creates the main window, runs the set-up step on the main
// thread and runs the event loop until it ends (Quit, SIGINT, SIGTERM,
// SIGHUP).
//
//   shell.set_invoke_handler(core.invoke_handler());
//   shell.set_setup([&](AppHandle& app) { return setup(app, core); });
//   ShellRun ran = shell.run(context, arguments);
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/app_config.h"
#include "app/app_handle.h"
#include "util/result.h"

namespace quorvel::app {

// A command's answer: its JSON value as text, or the error whose display
// text the page receives. May be called from any thread, once.
using InvokeReply = std::function<void(Result<std::string>)>;
// The command dispatcher: the command's name and its one JSON argument
// object (as text).
using InvokeHandler = std::function<void(const std::string& command, const std::string& args_json, InvokeReply reply)>;

using SetupStep = std::function<Status(AppHandle& app)>;

struct ShellRun {
  enum class Outcome {
    Exited,       // the event loop ran and ended
    BuildFailed,  // the application could not be built; no event loop
    SetupFailed,  // the set-up step returned `error`
  };
  Outcome outcome = Outcome::Exited;
  int exit_status = 0;
  std::optional<AppError> error;
};

class WindowShell {
 public:
  virtual ~WindowShell() = default;

  // When another instance of the program runs for this user, hands it the
  // deep links among `arguments` and returns the status to exit with.
  virtual std::optional<int> hand_over_to_running_instance(const std::vector<std::string>& arguments) = 0;

  virtual void set_invoke_handler(InvokeHandler handler) = 0;
  virtual void set_setup(SetupStep setup) = 0;
  // `arguments`: the process's arguments after the program name (deep links
  // among them are delivered once the set-up step ran).
  virtual ShellRun run(const AppContext& context, const std::vector<std::string>& arguments) = 0;
};

}  // namespace quorvel::app
