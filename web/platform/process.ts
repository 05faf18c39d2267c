// The process plugin's page interface, a chunk of its own loaded with import().
import { invoke } from "./invoke";

/** Starts the installed application again and ends this one. */
export async function relaunch(): Promise<void> {
  await invoke("plugin:process|restart");
}

/** Ends the application with `code`. No window of this application is granted it. */
export async function exit(code = 0): Promise<void> {
  await invoke("plugin:process|exit", { code });
}
