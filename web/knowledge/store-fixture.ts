// Test support: an archive store in memory that records its calls and can be made to fail.
import type { ArchiveStore } from "./archive";

export class MemoryStore implements ArchiveStore {
  readonly files = new Map<string, string>();
  readonly loads: string[] = [];
  readonly saves: { name: string; data: string }[] = [];
  /** Archive names whose load rejects. */
  readonly failLoad = new Set<string>();
  /** Archive names whose save rejects. */
  readonly failSave = new Set<string>();

  async load(name: string): Promise<string> {
    this.loads.push(name);
    await Promise.resolve();
    if (this.failLoad.has(name)) throw "Permission denied (os error 13)";
    return this.files.get(name) ?? "";
  }

  async save(name: string, data: string): Promise<void> {
    this.saves.push({ name, data });
    await Promise.resolve();
    if (this.failSave.has(name)) throw "archivio edge troppo grande";
    this.files.set(name, data);
  }

  savesOf(name: string): string[] {
    return this.saves.filter((s) => s.name === name).map((s) => s.data);
  }
}
