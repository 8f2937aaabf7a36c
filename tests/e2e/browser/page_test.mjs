// Drives the default page of a running relaisd in headless Chromium.
//
//   node page_test.mjs --url URL --control FIFO --trace TRACE.jsonl --artifacts DIR
//                      [--chromium PATH] [--time-limit SECONDS]
//
// The daemon runs on the emulated board with the end-to-end fixture's default
// board and configuration: the control FIFO changes the emulated inputs, the
// trace shows what the daemon did to the relay card and the GPIO line.
// Prints one line per step; exits 0 when every step passed, 1 on the first
// failure, 2 on a usage error or when the time limit ran out.
import { WAIT, Failure, check, controlWriter, parseOptions, runInChromium, sleep, step, waitUntil } from "./harness.mjs";
import fs from "node:fs";
import path from "node:path";

const opt = parseOptions({
  url: { type: "string" },
  control: { type: "string" },
  trace: { type: "string" },
  artifacts: { type: "string" },
}, 150, (opt) => {
  const missing = ["url", "control", "trace", "artifacts"].find((key) => !opt[key]);
  return missing && `usage: node page_test.mjs --url URL --control FIFO --trace FILE --artifacts DIR (missing --${missing})`;
});
const control = controlWriter(opt.control);

const origin = new URL(opt.url).origin;

// What the fixture's default board and configuration give.
const CHANNELS = ["Batterie", "Solar", "Last", "Netz", "Generator"];
const START_VOLTS = ["1,00", "2,00", "3,00", "0,50", "12,50"];  // channel 4 has factor 10
const RELAYS = [[2, "Batterie"], [3, "Solar"], [4, "Last"], [5, "Pumpe"], [6, "Licht"], [7, "Heizung"], [8, "Reserve"]];
const MAIN_LINE = "GPIO17";

// --- the emulated board -----------------------------------------------------

function traceEvents(kind) {
  const text = fs.readFileSync(opt.trace, "utf8");
  const events = [];
  for (const line of text.split("\n")) {
    if (!line) continue;
    try {
      const e = JSON.parse(line);
      if (e.event === kind) events.push(e);
    } catch { /* a line still being written */ }
  }
  return events;
}

// The pattern the card latched last, as the trace shows it ("%08b").
function latchedPattern() {
  const latches = traceEvents("usb_latch");
  return latches.length ? latches[latches.length - 1].pattern : null;
}

function mainLineLevel() {
  const drives = traceEvents("gpio").filter((e) => e.name === MAIN_LINE);
  return drives.length ? drives[drives.length - 1].level : null;
}

// Bit n of the card pattern is relay n+2; the pattern text starts with bit 7.
function patternOf(onIds) {
  let value = 0;
  for (const id of onIds) value |= 1 << (id - 2);
  return value.toString(2).padStart(8, "0");
}

// --- the page ---------------------------------------------------------------

// Watches a page: script errors, failed or foreign requests, toggle requests.
function watch(page, problems) {
  const seen = { toggles: [], events: 0, polls: 0 };
  page.on("pageerror", (e) => problems.push(`script error: ${e.message}`));
  page.on("console", (m) => { if (m.type() === "error") problems.push(`console error: ${m.text()}`); });
  page.on("request", (r) => {
    const url = new URL(r.url());
    if (url.protocol !== "data:" && url.origin !== origin) problems.push(`request outside the daemon: ${r.url()}`);
    if (url.pathname === "/api/toggle") seen.toggles.push(url.search);
    if (url.pathname === "/api/events") seen.events++;
    if (url.pathname === "/api/status") seen.polls++;
  });
  page.on("requestfailed", (r) => problems.push(`request failed: ${r.url()} ${r.failure()?.errorText}`));
  return seen;
}

const shownVolts = (page) => page.$$eval("#spannungen li .wert", (els) => els.map((e) => e.textContent));
const shownNames = (page) => page.$$eval("#spannungen li .name", (els) => els.map((e) => e.textContent));
// The chart of each channel: the mean line's path and the range under it.
const charts = (page) => page.$$eval("#spannungen li", (els) => els.map((li) => ({
  line: li.querySelector("svg .linie").getAttribute("d"),
  range: li.querySelector(".bereich").textContent,
})));
const button = (page, id) => page.locator(`.schalter[data-id="${id}"]`);
const pressed = async (page, id) => (await button(page, id).getAttribute("aria-pressed")) === "true";

async function relayStateFromDaemon(page, id) {
  const doc = await page.evaluate(async () => (await fetch("/api/status", { cache: "no-store" })).json());
  const relay = doc.relais.find((r) => r.id === id);
  check(relay, `relay ${id} missing from /api/status`);
  return relay.state;
}

async function waitForVolts(page, wanted, what) {
  await waitUntil(`${what}: ${wanted.join(" ")}`, async () => {
    const shown = await shownVolts(page);
    return shown.length === wanted.length && shown.every((v, i) => v === wanted[i]);
  }).catch(async (e) => {
    throw new Failure(`${e.message} (shown: ${(await shownVolts(page)).join(" ")})`);
  });
}

// Clicks (or taps) a relay switch and waits until the switches, the daemon
// and the emulated card agree on the new state. The card runs in exclusive
// mode: switching one card relay on switches the others off.
async function toggleRelay(page, id, onIds, how = "click") {
  const before = await pressed(page, id);
  const latchesBefore = traceEvents("usb_latch").length;
  if (how === "tap") await button(page, id).tap({ timeout: WAIT });
  else await button(page, id).click({ timeout: WAIT });
  await waitUntil(`switch ${id} to show ${!before}`, async () => (await pressed(page, id)) === !before);
  check((await relayStateFromDaemon(page, id)) === !before, `daemon state of relay ${id} did not change`);
  if (before) onIds.delete(id);
  else { onIds.clear(); onIds.add(id); }
  for (const [other] of RELAYS)
    check((await pressed(page, other)) === onIds.has(other), `switch ${other} shows the wrong state after switching ${id}`);
  const pattern = patternOf(onIds);
  await waitUntil(`card pattern ${pattern}`, () => traceEvents("usb_latch").length > latchesBefore && latchedPattern() === pattern)
    .catch((e) => { throw new Failure(`${e.message} (latched: ${latchedPattern()})`); });
}

// No horizontal scrolling, and every switch lies within the screen's width.
async function checkFitsWidth(page, width) {
  const layout = await page.evaluate(() => ({
    scroll: document.documentElement.scrollWidth,
    client: document.documentElement.clientWidth,
    switches: [...document.querySelectorAll(".schalter")].map((b) => {
      const r = b.getBoundingClientRect();
      return { id: b.dataset.id, left: r.left, right: r.right, height: r.height };
    }),
  }));
  check(layout.scroll <= layout.client, `page scrolls sideways at ${width} px (scrollWidth ${layout.scroll} > ${layout.client})`);
  for (const s of layout.switches) {
    check(s.left >= 0 && s.right <= width, `switch ${s.id} reaches outside the screen (${s.left}..${s.right})`);
    check(s.height >= 44, `switch ${s.id} is only ${s.height} px high, too small to tap`);
  }
}

// --- the run ----------------------------------------------------------------

async function desktop(browser, problems) {
  const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1280, height: 900 }, locale: "de-DE" });
  try {
    const page = await context.newPage();
    page.setDefaultTimeout(WAIT);
    const seen = watch(page, problems);
    const reply = await page.goto(opt.url, { waitUntil: "load", timeout: 30000 });
    check(reply && reply.status() === 200, `page answered ${reply && reply.status()}`);
    check((await page.title()) === "Relaissteuerung", `title is "${await page.title()}"`);
    check(JSON.stringify(await shownNames(page)) === JSON.stringify(CHANNELS), `channel names ${await shownNames(page)}`);
    await waitForVolts(page, START_VOLTS, "start voltages");
    await waitUntil("connection line", async () => (await page.textContent("#verbindung")).startsWith("Aktualisiert"));
    step("five voltages with their names");
    await waitUntil("a chart per channel", async () => (await charts(page)).every((c) => c.line.startsWith("M")));
    check((await charts(page))[1].range === "1 h: 2,00 \u2026 2,00 V", `range of channel 1: ${(await charts(page))[1].range}`);
    step("a chart per channel");

    const pollsBefore = seen.polls;
    control("set 1 72 1 3.3");
    control("set 1 73 0 0.9");
    await waitForVolts(page, ["1,00", "3,30", "3,00", "0,50", "9,00"], "changed inputs");
    await waitUntil("the chart to take the new value", async () => (await charts(page))[1].range === "1 h: 2,00 \u2026 3,30 V");
    check(seen.events === 1, `the page opened the event stream ${seen.events} times`);
    check(seen.polls === pollsBefore, "the page polled /api/status although the stream runs");
    step("voltages and charts follow the emulated inputs through the event stream");

    await page.locator('.zeitraum button[data-stunden="24"]').click();
    await waitUntil("the 24 h charts", async () => (await charts(page)).every((c) => c.range.startsWith("24 h: ")));
    check(await page.locator('.zeitraum button[data-stunden="24"]').getAttribute("aria-pressed") === "true", "24 h not shown as chosen");
    await page.locator('.zeitraum button[data-stunden="1"]').click();
    step("charts switch between the last hour and the last 24 hours");

    // The switches as rendered: main switch on its own, the others in table order, all off.
    const listed = await page.$$eval("#relais .schalter", (els) => els.map((b) => [Number(b.dataset.id), b.querySelector(".name").textContent]));
    check(JSON.stringify(listed) === JSON.stringify(RELAYS), `relay list ${JSON.stringify(listed)}`);
    check(await page.locator("#hauptschalter .schalter[data-id=\"1\"]").count() === 1, "main switch not in its own section");
    for (const id of [1, ...RELAYS.map(([id]) => id)]) check(!(await pressed(page, id)), `switch ${id} starts on`);
    await waitUntil("the startup reset of the card", () => latchedPattern() === "00000000");

    const onIds = new Set();
    await toggleRelay(page, 3, onIds);
    await toggleRelay(page, 5, onIds);  // switches 3 off
    await toggleRelay(page, 5, onIds);
    await toggleRelay(page, 3, onIds);
    step("relay switches toggle the card (latched " + latchedPattern() + ")");

    const reserve = button(page, 8);
    check(await reserve.isDisabled(), "reserve switch is not disabled");
    check((await reserve.getAttribute("class")).split(" ").includes("gesperrt"), "reserve switch not marked locked");
    const lockText = await reserve.evaluate((b) => getComputedStyle(b.querySelector(".name"), "::after").content);
    check(lockText.includes("gesperrt"), `reserve switch shows no lock (${lockText})`);
    const latchesBefore = traceEvents("usb_latch").length;
    const togglesBefore = seen.toggles.length;
    await reserve.click({ force: true, timeout: WAIT });
    // Absence can only be shown by waiting: two poll cycles of the page.
    await sleep(2500);
    check(seen.toggles.length === togglesBefore, `clicking the reserve switch sent ${seen.toggles.slice(togglesBefore)}`);
    check(!(await pressed(page, 8)), "reserve switch shows on");
    check(!(await relayStateFromDaemon(page, 8)), "daemon shows the reserve relay on");
    check(traceEvents("usb_latch").length === latchesBefore, "the card latched again after the reserve click");
    step("reserve relay is locked");

    // The main switch: its own section above the relays, drives the GPIO line.
    const mainBox = await button(page, 1).boundingBox();
    const listBox = await page.locator("#relais").boundingBox();
    check(mainBox && listBox && mainBox.y + mainBox.height <= listBox.y, "main switch is not above the relay list");
    check(mainLineLevel() === 0, `main switch line starts at level ${mainLineLevel()}`);
    await button(page, 1).click();
    await waitUntil("main switch to show on", () => pressed(page, 1));
    check(await relayStateFromDaemon(page, 1), "daemon shows the main switch off");
    await waitUntil(`${MAIN_LINE} high`, () => mainLineLevel() === 1);
    check(latchedPattern() === patternOf(onIds), "the main switch changed the card");
    await page.screenshot({ path: path.join(opt.artifacts, "desktop.png"), fullPage: true, animations: "disabled" });
    await button(page, 1).click();
    await waitUntil("main switch to show off", async () => !(await pressed(page, 1)));
    await waitUntil(`${MAIN_LINE} low`, () => mainLineLevel() === 0);
    step("main switch is set apart and drives " + MAIN_LINE);

    await checkFitsWidth(page, 1280);
    return onIds;
  } finally {
    for (const p of context.pages()) p.removeAllListeners();  // polls cut off by the close are no fault
    await context.close();
  }
}

async function phone(browser, problems, onIds) {
  const context = await browser.newContext({
    ignoreHTTPSErrors: true, viewport: { width: 390, height: 844 }, deviceScaleFactor: 2,
    isMobile: true, hasTouch: true, locale: "de-DE",
  });
  try {
    // A browser without EventSource: the page falls back to polling.
    await context.addInitScript(() => { delete window.EventSource; });
    const page = await context.newPage();
    page.setDefaultTimeout(WAIT);
    const seen = watch(page, problems);
    const reply = await page.goto(opt.url, { waitUntil: "load", timeout: 30000 });
    check(reply && reply.status() === 200, `page answered ${reply && reply.status()}`);
    await waitForVolts(page, ["1,00", "3,30", "3,00", "0,50", "9,00"], "voltages on the phone");
    await waitUntil("polling instead of the stream", () => seen.polls >= 2 && seen.events === 0);
    // The page comes up with the states the desktop left.
    for (const [id] of RELAYS) check((await pressed(page, id)) === onIds.has(id), `switch ${id} shows the wrong state`);
    await checkFitsWidth(page, 390);
    await page.screenshot({ path: path.join(opt.artifacts, "phone.png"), fullPage: true, animations: "disabled" });
    await toggleRelay(page, 7, onIds, "tap");  // the last switch: below the fold on a phone
    await checkFitsWidth(page, 390);
    step("page fits a phone (390x844), its switches are reachable, it polls without EventSource");
  } finally {
    for (const p of context.pages()) p.removeAllListeners();  // polls cut off by the close are no fault
    await context.close();
  }
}

await runInChromium(opt.chromium, async (browser) => {
  fs.mkdirSync(opt.artifacts, { recursive: true });
  const problems = [];
  const onIds = await desktop(browser, problems);
  await phone(browser, problems, onIds);
  check(problems.length === 0, problems.join("\n"));
  step("no script errors, no failed or outside requests");
});
