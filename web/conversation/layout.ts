// Layout and keyboard of the main window: the narrow layout's drawer, brand, search, shortcuts.
import { MAKER_DOMAIN } from "../settings";
import { els, qs } from "./dom";
import { allChats, currentChatIds, newChat, setChatFilter, type Surface } from "./store";
import { renderChatList, startNewChat, switchSurface } from "./surfaces";

export const NARROW_QUERY = "(max-width: 720px)";
export const WIDE_PLACEHOLDER = "Componiamo qualcosa di bello. Dimmi tutto.";
export const NARROW_PLACEHOLDER = "Scrivi a Tessary…";
import { ACCOUNT_INVITE } from "../account/panel";
export { ACCOUNT_INVITE };

let narrowLayout: MediaQueryList | null = null;

/** The texts of the page that name the maker's domain, a setting of the build. */
export function fillSiteTexts(): void {
  const status = qs("#acc-status");
  if (status) status.textContent = ACCOUNT_INVITE;
  qs<HTMLInputElement>("#acc-pass")?.setAttribute("placeholder", `password ${MAKER_DOMAIN}`);
  qs<HTMLInputElement>("#cfg-key")?.setAttribute("placeholder", `la trovi nella console di ${MAKER_DOMAIN}`);
}

function isNarrow(): boolean {
  return narrowLayout?.matches ?? window.matchMedia(NARROW_QUERY).matches;
}

/** Puts the surface buttons in the drawer (narrow) or the bar (wide) and sets the placeholder. */
export function applyLayout(): void {
  const surfaces = qs("#surfaces");
  const bar = qs(".bar");
  const sidebar = qs("#sidebar");
  if (!surfaces || !bar || !sidebar) return;
  if (isNarrow()) {
    sidebar.prepend(surfaces);
    els.inputBox.placeholder = NARROW_PLACEHOLDER;
  } else {
    bar.insertBefore(surfaces, qs(".toggles"));
    els.inputBox.placeholder = WIDE_PLACEHOLDER;
  }
}

const SHORTCUT_SURFACES: Record<string, Surface> = { "1": "doravel", "2": "quillan", "3": "workloft" };

function onShortcut(e: KeyboardEvent): void {
  if (!e.metaKey && !e.ctrlKey) return;
  if (e.key === "n") startNewChat();
  else if (e.key === "k") qs("#chat-search")?.focus();
  else if (e.key in SHORTCUT_SURFACES) switchSurface(SHORTCUT_SURFACES[e.key] as Surface);
  else return;
  e.preventDefault();
}

/** Drawer, layout, brand, search and keyboard; the layout is applied at once. */
export function installLayout(): void {
  narrowLayout = window.matchMedia(NARROW_QUERY);
  const sidebar = qs("#sidebar");
  qs("#side-toggle")?.addEventListener("click", () => sidebar?.classList.toggle("open"));
  els.chatView.addEventListener("click", () => sidebar?.classList.remove("open"));
  qs("#surfaces")?.addEventListener("click", () => {
    if (isNarrow()) sidebar?.classList.remove("open");
  });
  qs(".brand")?.addEventListener("click", () => {
    const id = currentChatIds.get("doravel");
    const current = allChats.find((c) => c.id === id);
    if (current && current.messages.length > 0) newChat("doravel");
    switchSurface("doravel");
  });
  const search = qs<HTMLInputElement>("#chat-search");
  search?.addEventListener("input", () => {
    setChatFilter(search.value);
    renderChatList();
  });
  document.addEventListener("keydown", onShortcut);
  narrowLayout.addEventListener("change", applyLayout);
  applyLayout();
}
