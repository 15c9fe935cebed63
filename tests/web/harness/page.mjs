// Shared ways of getting around the page, by role and accessible name.

import { EN } from './texts.mjs';

export const sidebar = (page, name = EN.primaryNav) => page.getByRole('navigation', { name });

export const sidebarEntry = (page, label, navName = EN.primaryNav) =>
  sidebar(page, navName).getByRole('button', { name: new RegExp(`^${label}`) });

// Closes the notices on screen, as a person would before reaching what
// they cover (the notice stack sits over the page area's bottom left).
export async function closeNotices(page) {
  const region = page.locator('[data-sonner-toast]');
  for (let i = 0; i < 8 && (await region.count()) > 0; i++) {
    const close = region.first().getByRole('button');
    await close.click({ timeout: 2000 }).catch(() => {});
    await page.waitForTimeout(100);
  }
  await region.first().waitFor({ state: 'detached', timeout: 5000 }).catch(() => {});
}

export async function goTo(page, label, navName = EN.primaryNav) {
  await closeNotices(page);
  await sidebarEntry(page, label, navName).click();
}

export async function openGeneralSettings(page, { settings = EN.settings, navName = EN.primaryNav } = {}) {
  await goTo(page, settings, navName);
  await page.getByRole('tab', { selected: true }).first().waitFor();
}
