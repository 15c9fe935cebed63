// The page's lint: only the rules of hooks. A hook called out of order, or
// a value a memoised part reads but does not list, shows a stale page that
// no test of the page's output notices.
import reactHooks from "eslint-plugin-react-hooks";
import tsParser from "kelvaro-lint-parser";

export default [
  { ignores: ["dist/", "node_modules/", "lint-parser/"] },
  {
    files: ["src/**/*.{ts,tsx}", "vite.config.ts"],
    languageOptions: {
      parser: tsParser,
      parserOptions: { ecmaFeatures: { jsx: true } },
    },
    linterOptions: { reportUnusedDisableDirectives: "error" },
    plugins: { "react-hooks": reactHooks },
    rules: {
      "react-hooks/rules-of-hooks": "error",
      "react-hooks/exhaustive-deps": "error",
    },
  },
];
