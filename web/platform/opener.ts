// Opening URLs and files with the system's own handlers.
import { invoke } from "./invoke";

/** Opens `url` in the system's default handler (a browser, the mail program...). */
export async function openUrl(url: string): Promise<void> {
  await invoke("plugin:opener|open_url", { url });
}

/** Shows `path` selected in the file manager. */
export async function revealItemInDir(path: string): Promise<void> {
  await invoke("plugin:opener|reveal_item_in_dir", { path });
}

const CAUGHT_SCHEMES = new Set(["http:", "https:", "mailto:", "tel:"]);

/** The link a click landed on, if any. */
function linkOf(event: MouseEvent): HTMLAnchorElement | null {
  for (const node of event.composedPath()) {
    if (node instanceof HTMLAnchorElement && node.href) return node;
  }
  return null;
}

/**
 * The URL to hand to the opener for this click, or null to leave the click alone:
 * a primary-button click on a link that targets a new window ("_blank", or Control
 * or Shift held), not with Meta or Alt held, not already handled by the page, and
 * only for http, https, mailto and tel links.
 */
export function caughtLinkUrl(event: MouseEvent): string | null {
  if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return null;
  const link = linkOf(event);
  if (!link) return null;
  if (link.target !== "_blank" && !event.ctrlKey && !event.shiftKey) return null;
  let url: URL;
  try {
    url = new URL(link.href);
  } catch {
    return null;
  }
  return CAUGHT_SCHEMES.has(url.protocol) ? url.href : null;
}

let installed = false;

/** Sends clicks on links that would open a new window to the default handler instead. */
export function installLinkCatcher(): void {
  if (installed) return;
  installed = true;
  // Bubble phase on the window: the page's own handlers run first, so a click they
  // handled (defaultPrevented) is left alone.
  window.addEventListener("click", (event) => {
    const url = caughtLinkUrl(event);
    if (url === null) return;
    event.preventDefault();
    openUrl(url).catch((error) => console.error("cannot open", url, error));
  });
}
