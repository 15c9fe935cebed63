import { describe, expect, it } from "vitest";
import { neighbourTaskId, splitTodayHistory, taskProgressBar } from "./taskView";
import type { TaskEnvelope, TaskStatus } from "@/services/types";

describe("taskProgressBar", () => {
  it.each([
    ["queued", 50, null],
    ["running", 42, { value: 42, color: "warning" }],
    ["running", null, { value: 0, color: "warning", indeterminate: true }],
    ["canceling", null, { value: 0, color: "warning", indeterminate: true }],
    ["success", 10, { value: 100, color: "success" }],
    ["failed", null, { value: 100, color: "destructive" }],
    ["failed", 30, { value: 30, color: "destructive" }],
    ["interrupted", null, null],
    ["interrupted", 60, { value: 60, color: "warning" }],
    ["canceled", null, null],
    ["canceled", 70, { value: 70, color: "muted" }],
  ] as const)("%s at %s", (status, percent, bar) => {
    expect(taskProgressBar(status as TaskStatus, percent)).toEqual(bar);
  });
});

const at = (id: string, createdAt: string) => ({ id, createdAt }) as TaskEnvelope;

describe("splitTodayHistory", () => {
  it("puts a task into Today by the local calendar day", () => {
    const now = new Date(2026, 11, 15, 0, 5);
    const lateYesterday = new Date(2026, 11, 14, 23, 59).toISOString();
    const earlyToday = new Date(2026, 11, 15, 0, 1).toISOString();
    const { today, history } = splitTodayHistory([at("b", earlyToday), at("a", lateYesterday)], now);
    expect(today.map((t) => t.id)).toEqual(["b"]);
    expect(history.map((t) => t.id)).toEqual(["a"]);
  });

  it.each([
    ["the first millisecond of the day", new Date(2026, 11, 15, 0, 0, 0, 0).toISOString(), "today"],
    ["the last millisecond of the day", new Date(2026, 11, 15, 23, 59, 59, 999).toISOString(), "today"],
    ["the next day (a clock set back)", new Date(2026, 11, 16, 0, 0).toISOString(), "history"],
    ["an unreadable time", "not a time", "history"],
    ["no time", "", "history"],
  ])("files %s under %s", (_what, createdAt, section) => {
    const { today, history } = splitTodayHistory([at("x", createdAt)], new Date(2026, 11, 15, 12, 0));
    expect((section === "today" ? today : history).map((t) => t.id)).toEqual(["x"]);
  });
});

describe("neighbourTaskId", () => {
  const list = ["n1", "n2", "n3", "n4"].map((id) => at(id, ""));
  const present = (ids: string[]) => (id: string) => ids.includes(id);
  it.each([
    [["n2"], ["n1", "n3", "n4"], "n3"],
    [["n4"], ["n1", "n2", "n3"], "n3"],
    [["n2", "n3"], ["n1", "n4"], "n4"],
    [["n3"], ["n1", "n2"], "n2"],
    [["n1"], [], null],
  ])("after deleting %j the focus goes to the next older, else the nearest newer task", (asked, left, expected) => {
    expect(neighbourTaskId(asked, list, present(left))).toBe(expected);
  });
});
