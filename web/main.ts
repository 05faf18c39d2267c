// Start-up of the page, one step per line, in order. The overlay and stop windows load
// the same page and stop at the first step.
import { routeAuxiliaryPage } from "./agent/cowork-pages";
import { takeElementRefs } from "./conversation/dom";
import { fillSiteTexts, installLayout } from "./conversation/layout";
import { buildModelPicker, installLocalModelSwitch, installModelChange, installSettingsDialog } from "./conversation/picker";
import { installComposer } from "./conversation/send";
import { loadChats, setAllChats } from "./conversation/store";
import { installSurfaceHandlers, switchSurface } from "./conversation/surfaces";
import { installLinkCatcher } from "./platform/opener";

function startMainWindow(): void {
  // 1. The auxiliary windows draw their own page and run nothing else.
  if (routeAuxiliaryPage()) return;
  // 2. The agent runs' "cowork-stop" listener.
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
  // 7. Settings dialog: connection block.
  installSettingsDialog();
  // 8.-10. Account status and chat sync, phone dispatch, and the distillation timer go
  //        here once those subsystems exist.
  // 11. Drawer, layout, brand, search and keyboard.
  installLayout();
  // 12. The update check, not awaited.
  // 13. The first draw.
  switchSurface("doravel");
}

startMainWindow();
