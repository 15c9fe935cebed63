import { afterEach, describe, expect, it } from "vitest";
import { act, cleanup, render, screen } from "@testing-library/react";
import { NoticeArea, notify } from "./notify";

afterEach(cleanup);

describe("notify", () => {
  it("shows a core error text as text, with the kind's border", async () => {
    const { container } = render(<NoticeArea />);
    const message = 'Failed: <img src="x" onerror="window.__pwned=1"><b>bold</b>';
    act(() => {
      notify({ color: "red", title: "Failed to delete tasks", message });
    });
    expect(await screen.findByText(message)).toBeTruthy();
    expect(container.ownerDocument.querySelector("[data-sonner-toaster] img, [data-sonner-toaster] b")).toBeNull();
    const toast = container.ownerDocument.querySelector(".kelvaro-notice-error") as HTMLElement;
    expect(toast.style.borderLeft).toContain("2px solid");
  });
});
