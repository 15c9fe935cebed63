import { describe, expect, it } from "vitest";
import { NAV_GROUPS } from "./Sidebar";
import { FEATURE_BY_ID, FEATURES, WORKSPACE_TOOLS } from "./features";
import { COMMAND_LABEL_NAMES } from "@/framework/commandPanel";

describe("features gathered from their manifests", () => {
  it("give the sidebar its groups and entries in display order", () => {
    const shown = NAV_GROUPS.map((g) => [g.id, g.headingKey, g.entries.map((e) => [e.section, e.labelKey])]);
    expect(shown).toEqual([
      ["main", null, [["tasks", "nav.tasks"]]],
      [
        "download",
        "nav.groups.download",
        [
          ["bilibili", "bilibili.nav"],
          ["network", "network.nav"],
          ["aria2", "aria2.nav"],
        ],
      ],
      [
        "tools",
        "nav.groups.tools",
        [
          ["media", "media.nav"],
          ["music", "music.nav"],
        ],
      ],
    ]);
    for (const group of NAV_GROUPS) for (const entry of group.entries) expect(entry.icon).toBeTruthy();
  });

  it("keep each sidebar label in the feature's own texts, as shown before", () => {
    const shown = FEATURES.map((f) => [f.id, f.texts.en[f.labelKey], f.texts.zh[f.labelKey]]);
    expect(shown).toEqual([
      ["bilibili", "Bilibili", "哔哩哔哩"],
      ["network", "Web Video", "网页视频"],
      ["aria2", "Aria2 Download", "Aria2 下载"],
      ["media", "Media Tools", "媒体工具"],
      ["music", "Music", "音乐"],
    ]);
  });

  it.each(["bilibili", "network", "media"])("give the command panel of %s its labels from the feature's own texts", (id) => {
    const { texts } = FEATURE_BY_ID[id];
    for (const name of COMMAND_LABEL_NAMES) {
      expect(texts.en[`${id}.command.${name}`], name).toBeTruthy();
      expect(texts.zh[`${id}.command.${name}`], name).toBeTruthy();
    }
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
