import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { GeneralSettingsPage } from "./GeneralSettingsPage";
import { buildDraft, isDirty } from "./generalDraft";
import { TooltipProvider } from "@/components/ui/controls";
import { i18n } from "@/i18n";
import * as notifyModule from "@/lib/notify";
import type { AppSettings } from "@/services/types";

const stored: AppSettings = {
  defaultOutputDirectory: "/data/out",
  dependencyPreference: "managed",
  proxy: null,
  language: "en",
  cookieFiles: [{ alias: "main", path: "/c/main.txt" }],
};

describe("general settings draft", () => {
  it.each([
    ["nothing changed", { outputDirectory: "/data/out", proxy: "", cookieFiles: stored.cookieFiles }, false],
    ["blanks typed into an empty proxy", { outputDirectory: " /data/out ", proxy: "   ", cookieFiles: stored.cookieFiles }, false],
    ["a proxy", { outputDirectory: "/data/out", proxy: "http://127.0.0.1:7890", cookieFiles: stored.cookieFiles }, true],
    ["the output directory cleared", { outputDirectory: "", proxy: "", cookieFiles: stored.cookieFiles }, true],
    ["a cookie alias changed", { outputDirectory: "/data/out", proxy: "", cookieFiles: [{ alias: "alt", path: "/c/main.txt" }] }, true],
    ["a row added", { outputDirectory: "/data/out", proxy: "", cookieFiles: [...stored.cookieFiles, { alias: "", path: "" }] }, true],
  ])("%s → dirty %s", (_name, fields, dirty) => {
    expect(isDirty(buildDraft(fields), stored)).toBe(dirty);
  });
});

describe("GeneralSettingsPage", () => {
  beforeEach(async () => {
    await i18n.changeLanguage("en");
  });
  afterEach(() => {
    cleanup();
    vi.restoreAllMocks();
  });

  const renderPage = (saveSettings = vi.fn(), onLanguageChange = vi.fn(async () => {})) => {
    render(
      <TooltipProvider>
        <GeneralSettingsPage tabs={null} settings={stored} saveSettings={saveSettings} onLanguageChange={onLanguageChange} />
      </TooltipProvider>,
    );
    return { saveSettings, onLanguageChange };
  };

  it("shows the save button only while dirty and blocks incomplete cookie rows", () => {
    const notify = vi.spyOn(notifyModule, "notify").mockReturnValue(0);
    const { saveSettings } = renderPage();
    expect(screen.queryByRole("button", { name: "Save settings" })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Add" }));
    fireEvent.change(screen.getAllByRole("textbox", { name: "Alias" })[1], { target: { value: "second" } });
    fireEvent.click(screen.getByRole("button", { name: "Save settings" }));
    expect(notify).toHaveBeenCalledWith({ color: "yellow", message: "Enter an alias and file path for every cookie" });
    expect(saveSettings).not.toHaveBeenCalled();
    fireEvent.click(screen.getAllByRole("button", { name: "Remove" })[1]);
    expect(screen.queryByRole("button", { name: "Save settings" })).toBeNull();
  });

  it("sends the trimmed draft and keeps the typed values when saving fails", async () => {
    const notify = vi.spyOn(notifyModule, "notify").mockReturnValue(0);
    const saveSettings = vi.fn().mockRejectedValue("The default output directory does not exist or is not a directory");
    renderPage(saveSettings);
    fireEvent.change(screen.getByRole("textbox", { name: "Global proxy" }), { target: { value: "  http://127.0.0.1:7890 " } });
    fireEvent.click(screen.getByRole("button", { name: "Save settings" }));
    expect(saveSettings).toHaveBeenCalledWith({
      defaultOutputDirectory: "/data/out",
      proxy: "http://127.0.0.1:7890",
      cookieFiles: [{ alias: "main", path: "/c/main.txt" }],
    });
    await waitFor(() =>
      expect(notify).toHaveBeenCalledWith({
        color: "red",
        message: "Failed to save: The default output directory does not exist or is not a directory",
      }),
    );
    expect((screen.getByRole("textbox", { name: "Global proxy" }) as HTMLInputElement).value).toBe("  http://127.0.0.1:7890 ");
    expect(screen.getByRole("button", { name: "Save settings" })).toBeTruthy();
  });

  it("returns the language control to the earlier choice when saving it fails", async () => {
    vi.spyOn(notifyModule, "notify").mockReturnValue(0);
    const onLanguageChange = vi.fn().mockRejectedValue("read-only file system");
    renderPage(vi.fn(), onLanguageChange);
    const english = screen.getByRole("radio", { name: "English" });
    expect(english.getAttribute("aria-checked")).toBe("true");
    fireEvent.click(english);
    expect(onLanguageChange).not.toHaveBeenCalled();
    fireEvent.click(screen.getByRole("radio", { name: "简体中文" }));
    expect(onLanguageChange).toHaveBeenCalledWith("zh");
    await waitFor(() => expect(english.getAttribute("aria-checked")).toBe("true"));
  });
});
