// Start-up of the page, one step per line, in order. The overlay and stop windows load
// the same page and stop at the first step.
import { mountConnectorSettings } from "./agent/connector-settings";
import { routeAuxiliaryPage } from "./agent/cowork-pages";
import { listenForStop } from "./agent/loop";
import { takeElementRefs } from "./conversation/dom";
import { fillSiteTexts, installLayout } from "./conversation/layout";
import { buildModelPicker, installLocalModelSwitch, installModelChange, installSettingsDialog } from "./conversation/picker";
import { installComposer } from "./conversation/send";
import { loadChats, setAllChats } from "./conversation/store";
import { checkForUpdate } from "./conversation/update-check";
import { installSurfaceHandlers, switchSurface } from "./conversation/surfaces";
import { installLinkCatcher } from "./platform/opener";

function startMainWindow(): void {
  // 1. The auxiliary windows draw their own page and run nothing else.
  if (routeAuxiliaryPage()) return;
  // 2. The agent runs' "cowork-stop" listener.
  listenForStop().catch((err: unknown) => console.error("cowork-stop listener not installed:", err));
  // 3. Element references; the run's masker is created with the send pipeline's state.
  takeElementRefs();
  fillSiteTexts();
  installLinkCatcher();
  // 4. Model picker and its sheet.
  buildModelPicker();
  // 5. Chat store, surface buttons and "+ Nuova chat"; picker change, chip, local-model switch.
  setAllChats(loadChats());
  installSurfaceHandlers();
  installModelChange();
  installLocalModelSwitch();
  // 6. Send button and Enter (the attach button comes with attachment intake).
  installComposer();
  // 7. Settings dialog: connection block, then the connectors block.
  installSettingsDialog();
  mountConnectorSettings();
  // 8.-10. Account status and chat sync, phone dispatch, and the distillation timer go
  //        here once those subsystems exist.
  // 11. Drawer, layout, brand, search and keyboard.
  installLayout();
  // 12. The update check, not awaited.
  void checkForUpdate();
  // 13. The first draw.
  switchSurface("doravel");
}

startMainWindow();
