import { describe, expect, it } from "vitest";
import { modelCatalog, modelOptionText, modelValue } from "./catalog";

describe("modelCatalog", () => {
  it("lists the five models in the picker's order with their request values", () => {
    expect(modelCatalog.models.map((m) => [modelOptionText(m), modelValue(m), m.default])).toEqual([
      ["ORVANE vTau · v6.283", "tessary-orvane-vtau", false],
      ["ORVANE mini vTau-Light · vTau-Light", "tessary-orvane-mini-vtau", false],
      ["SILVANT vL-7 · vL-7", "tessary-silvant-vl7", true],
      ["SILVANT mini vL-4 · vL-4", "tessary-silvant-mini-vl4", false],
      ["MOTE v-k · v-k", "tessary-mote-vk:latest", false],
    ]);
  });

  it("keeps the invariants its readers rely on", () => {
    const values = modelCatalog.models.map(modelValue);
    expect(new Set(values).size).toBe(values.length);
    expect(values.filter((v) => v.includes("mote"))).toEqual(["tessary-mote-vk:latest"]);
    for (const m of modelCatalog.models) {
      expect(m.active).toBe(true);
      expect(m.capabilities.vision).toBe(false);
      expect(m.id.startsWith("tessary-")).toBe(true);
      if (m.engine.backend === "korrel-grid") expect(m.engine.gpus).toHaveLength(4);
    }
  });
});
