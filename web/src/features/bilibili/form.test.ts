import { beforeEach, describe, expect, it } from "vitest";
import { BILIBILI_DEFAULTS, BILIBILI_FORM_KEY, GROUPS, formIntent, initialBilibiliState, saveBilibiliForm } from "./form";
import type { TaskEnvelope, TaskIntent } from "@/services/types";
import type { WorkspaceSeed } from "@/stores/workspaceSessions";

function seed(intent: TaskIntent, purpose: "rerun" | "reuse"): WorkspaceSeed {
  return { task: { id: "t", intent } as unknown as TaskEnvelope, purpose };
}

const stored: TaskIntent = {
  type: "form",
  data: { url: "https://b23.tv/x", mode: "audio", cookie: "", accessToken: "", skipAi: true, extraArgs: "-c\n***" },
};

describe("Bilibili form", () => {
  beforeEach(() => localStorage.clear());

  it("has 39 keys, the core's defaults, and every non-main field in exactly one place", () => {
    const keys = Object.keys(BILIBILI_DEFAULTS);
    expect(keys).toHaveLength(39);
    expect(keys).not.toContain("extraArgs");
    expect(BILIBILI_DEFAULTS.api).toBe("web");
    expect(BILIBILI_DEFAULTS.mode).toBe("video");
    const placed = GROUPS.flatMap((g) => [...g.switches, ...g.texts]);
    const elsewhere = ["url", "pages", "outputDirectory", "mode", "api", "qualityPriority", "encodingPriority", "cookie", "accessToken"];
    expect(new Set([...placed, ...elsewhere]).size).toBe(placed.length + elsewhere.length);
    expect([...placed, ...elsewhere].sort()).toEqual([...keys].sort());
  });

  it("reruns a stored form with its link, reuses it without, and never carries extra keys", () => {
    const rerun = initialBilibiliState(seed(stored, "rerun"));
    expect(rerun.form.url).toBe("https://b23.tv/x");
    expect(rerun.form.mode).toBe("audio");
    expect(rerun.form.skipAi).toBe(true);
    expect("extraArgs" in rerun.form).toBe(false);
    expect(rerun.expertText).toBeNull();
    expect(initialBilibiliState(seed(stored, "reuse")).form.url).toBe("");
  });

  it("opens a manual task in expert mode with its arguments", () => {
    const state = initialBilibiliState(seed({ type: "manual", data: { argv: ["BV1xx411c7mD", "--cookie", "***"] } }, "rerun"));
    expect(state.expertText).toBe("BV1xx411c7mD\n--cookie\n***");
  });

  it("saves without the link and credentials, and an older saved cookie loads empty", () => {
    saveBilibiliForm({ ...BILIBILI_DEFAULTS, url: "u", cookie: "SESSDATA=x", accessToken: "t", pages: "1" });
    const saved = JSON.parse(localStorage.getItem(BILIBILI_FORM_KEY) ?? "{}");
    expect(saved.url).toBeUndefined();
    expect(saved.cookie).toBe("");
    expect(saved.accessToken).toBe("");
    expect(saved.pages).toBe("1");

    localStorage.setItem(BILIBILI_FORM_KEY, JSON.stringify({ ...BILIBILI_DEFAULTS, cookie: "SESSDATA=old", area: "hk" }));
    const loaded = initialBilibiliState(null).form;
    expect(loaded.cookie).toBe("");
    expect(loaded.area).toBe("hk");
  });

  it("sends a copy of the whole form", () => {
    const form = { ...BILIBILI_DEFAULTS, url: "u" };
    const intent = formIntent(form);
    expect(intent).toEqual({ type: "form", data: form });
    expect(intent.type === "form" && intent.data).not.toBe(form);
  });
});
