import { vi } from "vitest";
import * as i18nModule from "@/i18n";

/**
 * Counts the texts a page looks up from now on: how many times a part of
 * the page rendered is how many times it looked up a text only it shows.
 */
export function watchLookups(): (key: string) => number {
  const spy = vi.spyOn(i18nModule, "t");
  return (key) => spy.mock.calls.filter(([k]) => k === key).length;
}
