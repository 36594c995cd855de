// The front-end files built into the program. Until the real front end is
// embedded, the table holds a placeholder page that shows the program runs
// and exercises the page-to-core bridge and the event channel.
#include "shell/embedded_files.h"

namespace quorvel::shell {
namespace {

constexpr std::string_view kIndexHtml = R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Quorvel</title>
<style>
  html, body { margin: 0; height: 100%; background: #0f172a; color: #e2e8f0;
               font-family: system-ui, sans-serif; }
  header { height: 36px; display: flex; align-items: center; padding: 0 12px;
           background: #1e293b; font-weight: 600; }
  main { padding: 24px; }
  #core, #events { font-family: monospace; }
</style>
</head>
<body>
<header>Quorvel</header>
<main>
  <p>Quorvel is starting.</p>
  <p>Core: <span id="core">waiting</span></p>
  <p>Last event: <span id="events">none</span></p>
</main>
<script>
  // The page's own link to the core: one named command with one argument
  // object, answered with a JSON value or rejected with an error text.
  function invoke(cmd, args) {
    // WebKit rejects with an Error object; the page gets the core's text.
    return window.webkit.messageHandlers.quorvel.postMessage({ cmd: cmd, args: args || {} })
      .catch(function (e) { throw (e && typeof e.message === "string") ? e.message : e; });
  }
  window.addEventListener("quorvel:event", function (e) {
    document.getElementById("events").textContent = e.detail.event;
  });
  invoke("ping", {}).then(function (value) {
    document.getElementById("core").textContent = JSON.stringify(value);
  }, function (error) {
    document.getElementById("core").textContent = "error: " + error;
  });
</script>
</body>
</html>
)html";

}  // namespace

const app::EmbeddedFiles& embedded_files() {
  static const app::EmbeddedFiles files = {
      {"index.html", {"text/html", kIndexHtml}},
  };
  return files;
}

}  // namespace quorvel::shell
