// The account block and the dispatch switch of the settings dialog. Every message
// of the block goes to the error line #acc-err, informational ones included.
import { failureText } from "../platform/failure";
import { openUrl } from "../platform/opener";
import { MAKER_DOMAIN } from "../settings";
import { DISPATCH_KEY, dispatchSwitched, IS_MOBILE } from "./dispatch";
import { accountEmail, login, loginWithGoogle, logout, sendPasswordReset } from "./identity";

/** The block's invitation while signed out; it names the maker's domain. */
export const ACCOUNT_INVITE = `Accedi con il tuo account ${MAKER_DOMAIN} per ritrovare le chat su ogni dispositivo.`;
export const RESET_NO_EMAIL = "scrivi prima la tua email";
export const RESET_SENT = "email inviata: imposta la password e poi accedi qui";
export const BROWSER_WAIT = "autorizza nel browser: ti aspetto qui…";

const el = <T extends HTMLElement = HTMLElement>(id: string) => document.getElementById(id) as T | null;

function say(text: string): void {
  const line = el("acc-err");
  if (line) line.textContent = text;
}

/** Redraws the account block from the stored record; every element is optional. */
export function renderAccountStatus(): void {
  const email = accountEmail();
  const status = el("acc-status");
  if (status) {
    status.textContent =
      email === null ? ACCOUNT_INVITE : `Connesso come ${email} — le chat si sincronizzano su tutti i tuoi dispositivi.`;
  }
  el("acc-form")?.classList.toggle("hidden", email !== null);
  el("acc-logout")?.classList.toggle("hidden", email === null);
}

/**
 * The four buttons of the block, installed once. `onSignedIn` runs after every
 * successful sign-in, without being waited for (sync and key).
 */
export function installAccountHandlers(onSignedIn: () => void): void {
  const signedIn = () => {
    say("");
    renderAccountStatus();
    onSignedIn();
  };
  el("acc-login")?.addEventListener("click", () => {
    const email = el<HTMLInputElement>("acc-email")?.value.trim() ?? "";
    const pass = el<HTMLInputElement>("acc-pass");
    login(email, pass?.value ?? "").then(
      () => {
        if (pass) pass.value = "";
        signedIn();
      },
      (error: unknown) => say(failureText(error)),
    );
  });
  el("acc-logout")?.addEventListener("click", () => {
    void logout()
      .catch((error: unknown) => say(failureText(error)))
      .finally(renderAccountStatus);
  });
  el("acc-reset")?.addEventListener("click", () => {
    const email = el<HTMLInputElement>("acc-email")?.value.trim() ?? "";
    if (email === "") return say(RESET_NO_EMAIL);
    sendPasswordReset(email).then(
      () => say(RESET_SENT),
      (error: unknown) => say(failureText(error)),
    );
  });
  const google = el<HTMLButtonElement>("acc-google");
  google?.addEventListener("click", () => {
    google.disabled = true;
    loginWithGoogle(openUrl, () => say(BROWSER_WAIT))
      .then(signedIn, (error: unknown) => say(failureText(error)))
      .finally(() => {
        google.disabled = false;
      });
  });
}

/** The dispatch row: hidden on a phone; the switch follows "ts-dispatch" and needs an account. */
export function installDispatchSwitch(): void {
  el("dispatch-row")?.classList.toggle("hidden", IS_MOBILE);
  const toggle = el<HTMLInputElement>("dispatch-toggle");
  if (!toggle) return;
  toggle.checked = localStorage.getItem(DISPATCH_KEY) === "1";
  toggle.addEventListener("change", () => {
    const result = dispatchSwitched(toggle.checked);
    toggle.checked = result.checked;
    if (result.error !== null) say(result.error);
  });
}
