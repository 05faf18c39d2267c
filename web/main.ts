// Start-up of the page. The overlay and stop windows load the same page and stop at
// the first step, without loading the main window's code; the main window goes on
// with the steps of web/main-window.ts.
import { routeAuxiliaryPage } from "./agent/cowork-pages";

async function startPage(): Promise<void> {
  // 1. The auxiliary windows draw their own page and run nothing else.
  if (routeAuxiliaryPage()) return;
  // 2.-13. The main window.
  const { startMainWindow } = await import("./main-window");
  startMainWindow();
}

void startPage();
