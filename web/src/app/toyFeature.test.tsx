import { afterEach, describe, expect, it } from "vitest";
import { render, screen } from "@testing-library/react";
import { useEffect, useState, type ComponentType } from "react";
import { Smiley } from "@phosphor-icons/react";
import type { FeatureManifest } from "@/framework/manifest";
import type { ToolPageProps } from "@/framework/pageContract";
import { i18n, t, translate } from "@/i18n";
import { invoke } from "@/lib/host";
import { installFakeHost } from "@/test/fakeHost";
import { gatherFeatures } from "./features";

// A sixth feature that lives only in this test, written as a feature folder
// would hold it (texts, typed command, page, manifest), and listed with the
// five in one line below: no edit to the shell.
const texts = {
  en: { "toy.greeting": "Hello from the toy, {{name}}", "toy.title": "Toy" },
  zh: { "toy.greeting": "玩具向你问好，{{name}}", "toy.title": "玩具" },
};

interface ToyHello {
  name: string;
}
const commands = { toyHello: (name: string) => invoke<ToyHello>("toy_hello", { name }) };

function ToyPage({ active }: ToolPageProps) {
  const [name, setName] = useState<string | null>(null);
  useEffect(() => {
    if (active) void commands.toyHello("page").then((answer) => setName(answer.name));
  }, [active]);
  return <p>{name === null ? t("toy.title") : t("toy.greeting", { name })}</p>;
}

const toy: FeatureManifest = { id: "toy", group: "tools", order: 9, labelKey: "toy.title", icon: Smiley, texts, tools: ["python"] };

const manifests = import.meta.glob<{ default: FeatureManifest }>("../features/*/manifest.ts", { eager: true });
const pages = import.meta.glob<{ default: ComponentType<ToolPageProps> }>("../features/*/page.tsx", { eager: true });

const set = gatherFeatures(
  { ...manifests, "../features/toy/manifest.ts": { default: toy } },
  { ...pages, "../features/toy/page.tsx": { default: ToyPage } },
);

const props: ToolPageProps = {
  active: true,
  seed: null,
  onRetain: () => {},
  onSubmitted: () => {},
  dependencyLabels: [],
  onOpenDependencies: () => {},
};

afterEach(async () => {
  await i18n.changeLanguage("en");
});

describe("a feature the shell was never told about", () => {
  it("takes its place among the tools, after the five, with its tools and page", () => {
    expect(set.features.map((f) => f.id)).toEqual(["bilibili", "network", "aria2", "media", "music", "toy"]);
    expect(set.byId.toy).toBe(toy);
    expect(set.tools.toy).toEqual(["python"]);
    expect(set.pages.toy).toBe(ToyPage);
  });

  it.each([
    ["en", "Toy", "Hello from the toy, page"],
    ["zh", "玩具", "玩具向你问好，page"],
  ])("has its texts in the page's tables (%s), and its page shows its command's answer", async (language, title, greeting) => {
    await i18n.changeLanguage(language);
    expect(translate(toy.labelKey)).toBe(title);
    const calls: [string, unknown][] = [];
    installFakeHost(async (cmd: string, args?: Record<string, unknown>) => {
      calls.push([cmd, args]);
      return cmd === "toy_hello" ? { name: (args as { name: string }).name } : null;
    });
    const Page = set.pages.toy!;
    render(<Page {...props} />);
    expect(await screen.findByText(greeting)).toBeTruthy();
    expect(calls).toEqual([["toy_hello", { name: "page" }]]);
  });
});
