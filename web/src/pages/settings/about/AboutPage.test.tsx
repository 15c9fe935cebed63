import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { AboutPage } from "./AboutPage";
import { TooltipProvider } from "@/components/ui/controls";
import { i18n } from "@/i18n";
import * as notifyModule from "@/lib/notify";
import { commands } from "@/services/commands";
import { updateStore } from "@/stores/updateStore";

const newer = { currentVersion: "3.2.0", latestVersion: "3.3.0", updateAvailable: true, releaseUrl: "https://x/v3.3.0" };

describe("AboutPage", () => {
  beforeEach(async () => {
    await i18n.changeLanguage("en");
    updateStore.setState({ update: null, downloading: false, progress: null });
    vi.spyOn(notifyModule, "notify").mockReturnValue(0);
  });
  afterEach(() => {
    cleanup();
    vi.restoreAllMocks();
  });
  const renderPage = () =>
    render(
      <TooltipProvider>
        <AboutPage tabs={null} />
      </TooltipProvider>,
    );

  it("shows the update button instead of the check when an update is known", () => {
    updateStore.getState().setUpdate(newer);
    renderPage();
    expect(screen.getByRole("button", { name: "Update to v3.3.0" })).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Check for updates" })).toBeNull();
  });

  it.each([
    [999, 1000, "Downloading… 99%"],
    [10, 0, "Downloading…"],
    [10, null, "Downloading…"],
  ])("progress %s of %s reads %s", (received, total, label) => {
    updateStore.getState().setUpdate(newer);
    updateStore.getState().startDownload();
    updateStore.getState().setDownloadProgress(received, total);
    renderPage();
    expect(screen.getByRole("button", { name: label })).toBeTruthy();
  });

  it("installs once, however often it is clicked, and offers the update again after a failure", async () => {
    updateStore.getState().setUpdate(newer);
    let fail: (e: Error) => void = () => {};
    const install = vi.spyOn(commands, "installUpdate").mockReturnValue(new Promise((_, reject) => (fail = reject)));
    renderPage();
    fireEvent.click(screen.getByRole("button", { name: "Update to v3.3.0" }));
    fireEvent.click(screen.getByRole("button", { name: "Downloading…" }));
    expect(install).toHaveBeenCalledTimes(1);
    await act(async () => fail(new Error("no")));
    expect(updateStore.getState().downloading).toBe(false);
    expect(screen.getByRole("button", { name: "Update to v3.3.0" })).toBeTruthy();
  });

  it("a check that finds nothing clears a known update", async () => {
    vi.spyOn(commands, "checkForUpdate").mockResolvedValue({ ...newer, latestVersion: "3.2.0", updateAvailable: false });
    renderPage();
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Check for updates" })));
    expect(updateStore.getState().update).toBeNull();
    expect(notifyModule.notify).toHaveBeenCalledWith({ color: "green", message: "You are on the latest version" });
  });
});
