// Headless Chromium as both browser tests start it. Without the background
// networking flags Chromium keeps dialling out, and this machine's closed
// network refuses every attempt. Playwright gives the browser a new, empty
// --user-data-dir under TMPDIR.
import { chromium } from "playwright-core";

export function launchChromium(executablePath) {
  return chromium.launch({
    executablePath,
    headless: true,
    timeout: 60000,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
           "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  });
}
