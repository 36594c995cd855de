// The page script's entry: renders the router with its three routes into
// the entry document's element "root".
import { render } from "solid-js/web";
import { Route, Router } from "@solidjs/router";
import { AppRoot } from "./AppRoot";
import { installDragRegion } from "./bridge";
import { HomeView } from "./views/HomeView";
import { ServersView } from "./views/ServersView";
import { SettingsView } from "./views/SettingsView";
import "./styles.css";

const root = document.getElementById("root");
if (!root) throw new Error("Root element not found");

installDragRegion();
render(
  () => (
    <Router root={AppRoot}>
      <Route path="/" component={HomeView} />
      <Route path="/servers" component={ServersView} />
      <Route path="/settings" component={SettingsView} />
    </Router>
  ),
  root,
);
