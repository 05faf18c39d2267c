// The update check at start: asks once whether to install a newer release, then
// installs it and restarts. Every failure is silent; the next start tries again.
import { ask } from "../platform/dialog";
import { showNotice } from "./view";

let started = false;

/** Run once at the end of the page's start-up, not awaited; it never rejects. */
export async function checkForUpdate(): Promise<void> {
  if (started) return;
  started = true;
  try {
    const { check } = await import("../platform/updater");
    const update = await check();
    if (!update) return;
    const yes = await ask(`È disponibile Tessary ${update.version}.\n\nAggiorno ora? L'app si riavvia da sola.`, {
      title: "Aggiornamento Tessary",
      kind: "info",
    });
    if (!yes) return;
    showNotice(`Scarico l'aggiornamento ${update.version}…`);
    await update.downloadAndInstall();
    const { relaunch } = await import("../platform/process");
    await relaunch();
  } catch {
    // No network, a refused signature, an install error or a refused permission:
    // the installed version keeps running and nothing is reported.
  }
}
