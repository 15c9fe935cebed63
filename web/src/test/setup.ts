import { configure } from "@testing-library/react";

// The suite runs beside the whole C++ test run, where one render can take
// seconds: waiting for the page is a guard against hangs, not a speed check.
configure({ asyncUtilTimeout: 15000 });

// Every feature's texts, as the shell merges them when it gathers the
// features, so a page tested on its own shows its own texts.
import { addTexts } from "@/i18n";
import type { FeatureTexts } from "@/framework/manifest";

const featureTexts = import.meta.glob<FeatureTexts>("../features/*/texts.ts", { eager: true });
for (const texts of Object.values(featureTexts)) addTexts(texts);
