import { describe, expect, it } from "vitest";
import { NAV_GROUPS } from "./Sidebar";
import { WORKSPACE_TOOLS } from "./features";

describe("features gathered from their manifests", () => {
  it("give the sidebar its groups and entries in display order", () => {
    const shown = NAV_GROUPS.map((g) => [g.id, g.headingKey, g.entries.map((e) => [e.section, e.labelKey])]);
    expect(shown).toEqual([
      ["main", null, [["tasks", "nav.tasks"]]],
      [
        "download",
        "nav.groups.download",
        [
          ["bilibili", "nav.bilibili"],
          ["network", "nav.network"],
          ["aria2", "nav.aria2"],
        ],
      ],
      [
        "tools",
        "nav.groups.tools",
        [
          ["media", "nav.media"],
          ["music", "nav.music"],
        ],
      ],
    ]);
    for (const group of NAV_GROUPS) for (const entry of group.entries) expect(entry.icon).toBeTruthy();
  });

  it("name the tools of each workspace's missing-tool badge, in badge order", () => {
    expect(WORKSPACE_TOOLS).toEqual({
      bilibili: ["bbdown"],
      network: ["yt-dlp"],
      aria2: ["aria2"],
      music: ["musicdl", "python"],
      media: ["ffmpeg"],
    });
  });
});
