import { createStore, useStore } from "zustand";
import type { UpdateCheck } from "@/services/types";

export interface UpdateState {
  update: UpdateCheck | null;
  downloading: boolean;
  progress: number | null;
  setUpdate(check: UpdateCheck | null): void;
  startDownload(): void;
  finishDownload(): void;
  setDownloadProgress(received: number, total: number | null | undefined): void;
}

export function downloadPercent(received: number, total: number | null | undefined): number | null {
  if (typeof total !== "number" || !(total > 0)) return null;
  return Math.floor((received / total) * 100);
}

export function createUpdateStore() {
  return createStore<UpdateState>()((set) => ({
    update: null,
    downloading: false,
    progress: null,
    setUpdate: (check) => set({ update: check }),
    startDownload: () => set({ downloading: true, progress: null }),
    finishDownload: () => set({ downloading: false, progress: null }),
    setDownloadProgress: (received, total) => set({ progress: downloadPercent(received, total) }),
  }));
}

export const updateStore = createUpdateStore();

export function useUpdateStore<T>(selector: (s: UpdateState) => T): T {
  return useStore(updateStore, selector);
}
