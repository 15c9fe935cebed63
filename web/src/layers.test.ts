import { describe, expect, it } from "vitest";
import { readFileSync, readdirSync, statSync } from "node:fs";
import { dirname, join, relative, resolve } from "node:path";

// The page's folders from the bottom up. A file may import from its own
// folder and from lower ones, never from a higher one; features and pages
// sit on one floor, and no feature imports another feature or a page (or
// the other way round). The test helpers in test/ serve only test files,
// and a test file may import upward, but not across features either.
const FLOORS: Record<string, number> = {
  lib: 0,
  services: 1,
  i18n: 2,
  stores: 3,
  components: 4,
  framework: 5,
  features: 6,
  pages: 6,
  app: 7,
  "main.tsx": 8,
};

const SRC = resolve(__dirname);

/** Where an import lands: "features/music", "app", ... (null for packages). */
function unitOf(path: string): string | null {
  const parts = relative(SRC, path).split("/");
  if (parts[0] === "..") return null;
  if (parts[0] === "features" && parts.length > 2) return `features/${parts[1]}`;
  return parts[0];
}

function resolveSpecifier(file: string, specifier: string): string | null {
  if (specifier.startsWith("@/")) return join(SRC, specifier.slice(2));
  if (specifier.startsWith(".")) return resolve(dirname(file), specifier);
  return null;
}

/** Why `file` may not import `specifier`, or null when it may. */
export function layerFault(file: string, specifier: string): string | null {
  const target = resolveSpecifier(file, specifier);
  if (!target) return null;
  const from = unitOf(file);
  const to = unitOf(target);
  if (!from || !to || from === to) return null;
  const isTest = /\.test\.tsx?$/.test(file) || from === "test";
  if (to === "test") return isTest ? null : `${from} imports the test helpers`;
  if (isTest && from === "test") return null;
  const floor = (unit: string) => FLOORS[unit.split("/")[0]];
  const a = floor(from);
  const b = floor(to);
  if (a === undefined || b === undefined) return `${from} or ${to} is not a known folder`;
  // A test may reach up to wire what it tests, never into another feature.
  if (b > a) return isTest ? null : `${from} imports ${to}, a higher folder`;
  if (b === a) return `${from} imports ${to}, beside it`;
  return null;
}

function sources(dir: string): string[] {
  const out: string[] = [];
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) out.push(...sources(path));
    else if (/\.(ts|tsx)$/.test(name)) out.push(path);
  }
  return out;
}

const IMPORT = /(?:^|[^\w$.])(?:import|export)\s[^;]*?from\s*["']([^"']+)["']|import\(\s*["']([^"']+)["']\s*\)|import\.meta\.glob[^(]*\(\s*["']([^"']+)["']/g;

describe("the page's folders", () => {
  it.each([
    ["features/music/page.tsx", "@/app/routes", "features/music imports app, a higher folder"],
    ["framework/manifest.ts", "../app/features", "framework imports app, a higher folder"],
    ["pages/tasks/TasksPage.tsx", "@/app/routes", "pages imports app, a higher folder"],
    ["features/music/page.tsx", "@/features/media/routes", "features/music imports features/media, beside it"],
    ["features/music/page.tsx", "../bilibili/commands", "features/music imports features/bilibili, beside it"],
    ["pages/tasks/TasksPage.tsx", "@/features/media/routes", "pages imports features/media, beside it"],
    ["stores/taskStore.ts", "@/framework/forms", "stores imports framework, a higher folder"],
    ["lib/host.ts", "@/services/types", "lib imports services, a higher folder"],
    ["features/music/page.tsx", "@/test/fakeHost", "features/music imports the test helpers"],
    ["features/music/page.tsx", "./commands", null],
    ["features/music/page.tsx", "@/features/music/searchStore", null],
    ["features/music/page.tsx", "@/framework/manifest", null],
    ["app/routes.ts", "@/features/media/routes", null],
    ["app/AppRoot.tsx", "@/pages/tasks/TasksPage", null],
    ["features/music/page.test.tsx", "@/test/fakeHost", null],
    ["lib/host.test.ts", "@/framework/forms", null],
    ["features/music/page.test.tsx", "@/features/media/routes", "features/music imports features/media, beside it"],
    ["features/music/page.tsx", "react", null],
  ])("%s importing %s: %s", (file, specifier, fault) => {
    expect(layerFault(join(SRC, file), specifier)).toBe(fault);
  });

  it("import only downward, and no feature from another", () => {
    const faults: string[] = [];
    let imports = 0;
    for (const file of sources(SRC)) {
      const text = readFileSync(file, "utf8");
      for (const m of text.matchAll(IMPORT)) {
        const specifier = m[1] ?? m[2] ?? m[3];
        imports++;
        const fault = layerFault(file, specifier);
        if (fault) faults.push(`${relative(SRC, file)}: ${specifier}: ${fault}`);
      }
    }
    expect(imports).toBeGreaterThan(100);
    expect(faults).toEqual([]);
  });
});
