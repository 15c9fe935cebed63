import type { TaskEnvelope, TaskIntent } from "@/services/types";

/** A finished task of a feature, as a seed that starts a page again from its intent holds it. */
export function seedTask(
  intent: TaskIntent,
  task: Pick<TaskEnvelope, "feature" | "pool" | "tool"> & Partial<TaskEnvelope>,
): TaskEnvelope {
  return {
    id: "t",
    title: "Download",
    status: "success",
    createdAt: "2026-01-01T00:00:00Z",
    startedAt: null,
    argvRedacted: [],
    workingDir: null,
    outputPaths: [],
    logPath: null,
    intent,
    ...task,
  };
}
