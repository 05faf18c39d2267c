// Start-up of the page. The overlay and stop windows load the same page: step 1
// draws their own page and ends this script's run by throwing, before the main
// window's code is even loaded; the main window goes on with the steps of
// web/main-window.ts.
import { routeWindowByHash } from "./agent/cowork-pages";

// 1. The auxiliary windows draw their own page; the throw ends the run here.
routeWindowByHash();
// 2.-13. The main window.
void import("./main-window").then(({ startMainWindow }) => startMainWindow());
