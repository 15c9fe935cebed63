// The TypeScript parser of the page's lint. The page builds with TypeScript
// 7, whose package has no JavaScript API; the parser reads the sources with
// the TypeScript 5 installed here. Its helpers that npm hoists beside the
// page's own packages (ts-api-utils) would find TypeScript 7 there, so in
// the lint's process every `typescript` is this one.
const Module = require("node:module");

const typescript = require.resolve("typescript");
const resolveFilename = Module._resolveFilename;
Module._resolveFilename = function (request, ...rest) {
  return request === "typescript" ? typescript : resolveFilename.call(this, request, ...rest);
};

module.exports = require("@typescript-eslint/parser");
