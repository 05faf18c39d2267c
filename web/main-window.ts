// Start-up of the main window's page, steps 2 to 13, one call per step, in order
// (step 1, the auxiliary windows' routing, is web/main.ts).
import { installAccountHandlers, installDispatchSwitch, renderAccountStatus } from "./account/panel";
import { listenForStop } from "./agent/loop";
import { afterSignIn, startDispatch, startSync } from "./conversation/account-page";
import { mountConnectorSettings } from "./conversation/connector-settings";
import { localModelOn, takeElementRefs } from "./conversation/dom";
import { fillSiteTexts, installLayout } from "./conversation/layout";
import { buildModelPicker, installLocalModelSwitch, installModelChange, installSettingsDialog } from "./conversation/picker";
import { installComposer } from "./conversation/send";
import { loadChats, setAllChats } from "./conversation/store";
import { checkForUpdate } from "./conversation/update-check";
import { installSurfaceHandlers, switchSurface } from "./conversation/surfaces";
import { showNotice } from "./conversation/view";
import { scheduleDistillation } from "./knowledge/knowledge";
import { installLinkCatcher } from "./platform/opener";

export function startMainWindow(): void {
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
  // 6. Send button, Enter and the attach button.
  installComposer();
  // 7. Settings dialog: connection block, the account form, then the connectors block.
  installSettingsDialog();
  installAccountHandlers(afterSignIn);
  mountConnectorSettings();
  // 8. Account status and the chat sync, not waited for.
  renderAccountStatus();
  startSync();
  // 9. The dispatch switch and its runner every 8000 ms.
  installDispatchSwitch();
  startDispatch();
  // 10. The distillation timer: 90 s after start, then every 15 minutes.
  scheduleDistillation(localModelOn, showNotice);
  // 11. Drawer, layout, brand, search and keyboard.
  installLayout();
  // 12. The update check, not awaited.
  void checkForUpdate();
  // 13. The first draw.
  switchSurface("doravel");
}

