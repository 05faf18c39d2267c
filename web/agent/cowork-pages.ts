// The two auxiliary windows load the main page with a hash of their own: the
// overlay draws a pulsing frame and a rocket marker that follows the mouse; the
// stop window draws one button that asks the main window to stop the agent.
import { emit } from "../platform/event";
import { cursorPosition } from "../platform/window";

export const BRAND_GRADIENT = "linear-gradient(90deg, #ff4d6d, #b04dff, #4da3ff)";
export const OVERLAY_HASH = "#cowork-overlay";
export const STOP_HASH = "#cowork-stop";
export const CURSOR_INTERVAL_MS = 40;

const OVERLAY_STYLE = `
@keyframes ts-pulse { 0%, 100% { opacity: 0.55; } 50% { opacity: 1; } }
.ts-frame {
  position: fixed;
  inset: 0;
  pointer-events: none;
  border: 4px solid transparent;
  border-radius: 10px;
  background: ${BRAND_GRADIENT} border-box;
  -webkit-mask: linear-gradient(#000 0 0) padding-box, linear-gradient(#000 0 0);
  -webkit-mask-composite: xor;
  mask: linear-gradient(#000 0 0) padding-box, linear-gradient(#000 0 0);
  mask-composite: exclude;
  animation: ts-pulse 1.6s ease-in-out infinite;
  filter: drop-shadow(0 0 18px rgba(176, 77, 255, .8)) drop-shadow(0 0 36px rgba(77, 163, 255, .5));
}
.ts-cursor {
  position: fixed;
  width: 40px;
  height: 40px;
  margin: -20px 0 0 -20px;
  border-radius: 50%;
  pointer-events: none;
  display: flex;
  align-items: center;
  justify-content: center;
  background: radial-gradient(circle, rgba(255,77,109,.40), rgba(176,77,255,.22) 55%, transparent 72%);
  border: 2px solid rgba(176, 77, 255, .9);
  box-shadow: 0 0 16px rgba(255, 77, 109, .8), 0 0 30px rgba(77, 163, 255, .6);
  animation: ts-pulse 1.1s ease-in-out infinite;
  will-change: transform;
}
.ts-cursor::after {
  content: "🚀";
  font-size: 21px;
  line-height: 1;
  transform: rotate(-45deg);
  filter: drop-shadow(0 1px 4px rgba(0,0,0,.55));
}
`;

/** The marker's transform for a cursor at (x, y) physical pixels and a pixel ratio. */
export function markerTransform(x: number, y: number, ratio: number): string {
  return "translate(" + x / ratio + "px, " + y / ratio + "px)";
}

/** Draws the overlay page and moves its marker onto the mouse every 40 ms. */
export function renderOverlayWindow(): void {
  document.body.style.cssText = "margin:0;background:transparent;overflow:hidden;pointer-events:none;";
  const style = document.createElement("style");
  style.textContent = OVERLAY_STYLE;
  document.head.appendChild(style);
  const frame = document.createElement("div");
  frame.className = "ts-frame";
  const marker = document.createElement("div");
  marker.className = "ts-cursor";
  document.body.append(frame, marker);

  // Read once: moving the window to a display of another scale changes nothing.
  const ratio = window.devicePixelRatio || 1;
  // Each query answers on its own; a slow one does not hold the next.
  window.setInterval(() => {
    cursorPosition().then(
      ({ x, y }) => {
        marker.style.transform = markerTransform(x, y, ratio);
      },
      () => undefined,
    );
  }, CURSOR_INTERVAL_MS);
}

/** Draws the stop page: one button that sends "cowork-stop" on every click. */
export function renderStopWindow(): void {
  document.body.style.cssText =
    "margin:0;background:transparent;overflow:hidden;display:flex;align-items:center;justify-content:center;";
  const button = document.createElement("button");
  button.textContent = "■ Ferma Tessary";
  Object.assign(button.style, {
    font: "600 14px -apple-system, sans-serif",
    color: "#fff",
    cursor: "pointer",
    padding: "10px 22px",
    border: "none",
    borderRadius: "999px",
    background: BRAND_GRADIENT,
    boxShadow: "0 0 18px rgba(176, 77, 255, .8)",
  });
  button.addEventListener("click", () => {
    // Not awaited: a failed emit loses the click without a message.
    void emit("cowork-stop").catch(() => undefined);
  });
  document.body.appendChild(button);
}

/** The error that ends the page script's run in an auxiliary window. */
export const AUXILIARY_PAGE_END = "__finestra_overlay__";

/**
 * The first step of the page's script. In the overlay or stop window it removes
 * the main interface, draws that window's page and then throws
 * AUXILIARY_PAGE_END: nothing catches it, so the script's run ends there and
 * none of the main window's start-up follows (the timer and click handler just
 * set up belong to the page and keep working). Any other hash (or none) is the
 * main window: it returns and the start-up goes on.
 */
export function routeWindowByHash(): void {
  const hash = location.hash;
  if (hash !== OVERLAY_HASH && hash !== STOP_HASH) return;
  document.getElementById("app")?.remove();
  if (hash === OVERLAY_HASH) renderOverlayWindow();
  else renderStopWindow();
  throw new Error(AUXILIARY_PAGE_END);
}
