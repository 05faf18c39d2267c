// The updater plugin's page interface. Kept in a chunk of its own: the page loads
// it with import() when it checks for an update.
import { invoke } from "./invoke";

interface UpdateMetadata {
  rid: number;
  version: string;
  currentVersion: string;
  date: string | null;
  body: string;
}

/** A newer release found by `check`; the native side keeps it under `rid`. */
export class Update {
  readonly version: string;
  readonly currentVersion: string;
  /** Publication date of the release (RFC 3339), when the manifest gives one. */
  readonly date: string | null;
  /** The release notes. */
  readonly body: string;
  readonly #rid: number;

  constructor(meta: UpdateMetadata) {
    this.#rid = meta.rid;
    this.version = meta.version;
    this.currentVersion = meta.currentVersion;
    this.date = meta.date;
    this.body = meta.body;
  }

  /** Downloads the archive and verifies its signature; nothing is installed yet. */
  async download(): Promise<void> {
    await invoke("plugin:updater|download", { rid: this.#rid });
  }

  /** Installs an archive that `download` has verified. */
  async install(): Promise<void> {
    await invoke("plugin:updater|install", { rid: this.#rid });
  }

  /** Downloads, verifies and installs in one step. */
  async downloadAndInstall(): Promise<void> {
    await invoke("plugin:updater|download_and_install", { rid: this.#rid });
  }
}

/** Asks the update feed for a release newer than the running one; null when there is none. */
export async function check(): Promise<Update | null> {
  const meta = await invoke<UpdateMetadata | null>("plugin:updater|check");
  return meta ? new Update(meta) : null;
}
