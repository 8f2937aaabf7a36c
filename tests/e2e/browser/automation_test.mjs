// The default page's guards, next schedule and journal in headless Chromium
// against a running relaisd.
//
//   node automation_test.mjs --mode guards|journal --url URL [--control FIFO]
//                            [--chromium PATH] [--time-limit SECONDS]
//
// guards: the daemon runs one guard on channel 0 ("Batterie", relay 3) whose
//   name is markup. The page shows it armed with the channel's live value,
//   then tripped once the emulated input (control FIFO) drops below the
//   threshold; the name stays text. A stand-in stream (the browser's request
//   routing) brings a next schedule and journal entries with markup in them
//   while /api/journal answers 404; then, with the stream refused,
//   /api/journal?limit=10 fills the journal.
// journal: a daemon with a journal; a toggle on the page adds an entry that
//   the page shows from the daemon's own "journal" event.
// Prints one line per step; exits 0 when every step passed, 1 on the first
// failure, 2 on a usage error or when the time limit ran out.
import { check, controlWriter, parseOptions, runInChromium, sleep, step, waitUntil } from "./harness.mjs";

const opt = parseOptions({
  mode: { type: "string" },
  url: { type: "string" },
  control: { type: "string" },
}, 90, (opt) => (!opt.url || !["guards", "journal"].includes(opt.mode) || (opt.mode === "guards" && !opt.control)) &&
  "usage: node automation_test.mjs --mode guards|journal --url URL [--control FIFO] [--chromium PATH]");
const control = controlWriter(opt.control);

const HOSTILE = "<img src=x onerror=window.boese=1>";

const guardsShown = (page) => page.$$eval("#waechter-liste li", (els) => els.map((li) => ({
  name: li.querySelector(".name").textContent,
  state: li.querySelector(".zustand").textContent,
  tripped: li.classList.contains("ausgeloest"),
  value: li.querySelector(".wert").textContent,
  text: li.textContent,
})));
const journalShown = (page) => page.$$eval("#journal-liste li", (els) => els.map((li) => li.textContent));
const hidden = (page, id) => page.$eval("#" + id, (e) => e.hidden);
const injected = (page) => page.evaluate(() => window.boese === 1 || document.querySelector("main img") !== null);

async function newPage(context) {
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(e.message));
  await page.goto(opt.url, { waitUntil: "load", timeout: 30000 });
  return { page, errors };
}

// The daemon's own guard: armed with the live value, tripped after the dip.
async function realGuard(browser) {
  const context = await browser.newContext({ ignoreHTTPSErrors: true, locale: "de-DE" });
  try {
    const { page, errors } = await newPage(context);
    const armed = await waitUntil("the guard armed with its live value", async () => {
      const g = await guardsShown(page);
      return g.length === 1 && g[0].value === "1,00 V" && g[0];
    });
    check(armed.name === HOSTILE && armed.state === "scharf" && !armed.tripped, `armed: ${JSON.stringify(armed)}`);
    check(armed.text.includes("Batterie: 1,00 V") && armed.text.includes("löst unter 0,5 V aus, frei über 0,8 V"),
          `threshold: ${armed.text}`);
    check(armed.text.includes("\u201ESolar\u201C (ID 3) \u2192 aus"), `relay: ${armed.text}`);
    check(!(await hidden(page, "waechter")), "guards section hidden");
    check(await hidden(page, "zeitplan"), "schedule section shown without schedules");
    const start = await waitUntil("the start in the journal", async () => {
      const j = await journalShown(page);
      return j.length === 1 && j;
    });
    check(start[0].includes("(ID 1)") && start[0].includes("aus") && start[0].includes("Start"), `start: ${start[0]}`);
    step("the guard shows armed, with its channel's live value, its threshold and its relay");

    control("set 1 72 0 0.3");
    const tripped = await waitUntil("the trip on the page", async () => {
      const g = await guardsShown(page);
      return g.length === 1 && g[0].tripped && g[0].value === "0,30 V" && g[0];
    });
    check(tripped.state === "ausgelöst" && tripped.text.includes("1 Auslösung"), `tripped: ${JSON.stringify(tripped)}`);
    check(!(await injected(page)), "the guard's name became markup");
    check(errors.length === 0, `script errors: ${errors.join("; ")}`);
    step("a trip on the board shows at once, the name as text");
  } finally {
    await context.close();
  }
}

const STUB_AUTOMATION = {
  guards: [],
  schedules: { waiting_for_clock: false, next: { id: 6, name: HOSTILE, action: "on", at: "2026-12-18T18:00:00+01:00" } },
};
const ENTRIES = [
  { time: "2026-12-17T23:10:05+01:00", unix_ms: 1797545405000, id: 4, name: "Last", on: true, cause: "web",
    user: HOSTILE, client: "192.0.2.7" },
  { time: "2026-12-17T23:09:00+01:00", unix_ms: 1797545340000, id: 3, name: "Solar", on: false, cause: "guard",
    guard: "Tief", channel: "Batterie", value: 0.3, threshold: 0.5 },
  { time: "2026-12-17T23:08:00+01:00", unix_ms: 1797545280000, id: 5, name: "Pumpe", on: false, cause: "pulse", pulse_s: 2 },
];

// A stand-in stream with a next schedule and the journal; /api/journal does
// not exist (404) and changes nothing. Then the stream is refused and the
// fetched journal takes over.
async function standIns(browser) {
  const context = await browser.newContext({ ignoreHTTPSErrors: true, locale: "de-DE" });
  let streamUp = true;
  const status = JSON.stringify({ v1: 1, v2: 2, v3: 3, v4: 0.5, v5: 12.5, names: ["Batterie", "Solar", "Last", "Netz", "Generator"],
                                  relais: [{ id: 1, name: "Hauptschalter", state: false }], version: "0.2.2", build_date: "null" });
  const body = "id: 1\ndata: " + status + "\n\nevent: readings\ndata: {\"valid\":[true,true,true,true,true]}\n\n" +
               "event: guards\ndata: " + JSON.stringify(STUB_AUTOMATION) + "\n\n" +
               "event: journal\ndata: " + JSON.stringify({ entries: ENTRIES }) + "\n\n";
  await context.route((url) => url.pathname === "/api/events", (route) =>
    streamUp ? route.fulfill({ status: 200, contentType: "text/event-stream", body })
             : route.fulfill({ status: 503, contentType: "text/plain; charset=utf-8", headers: { "Retry-After": "60" },
                               body: "Zu viele Abonnenten des Ereignisstroms\n" }));
  await context.route((url) => url.pathname === "/api/automation", (route) =>
    route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(STUB_AUTOMATION) + "\n" }));
  let journalAnswer = null;  // null: no such path
  await context.route((url) => url.pathname === "/api/journal", (route) =>
    journalAnswer === null ? route.fulfill({ status: 404, contentType: "text/plain; charset=utf-8", body: "nicht gefunden\n" })
                           : route.fulfill({ status: 200, contentType: "application/json", body: journalAnswer }));
  try {
    const { page, errors } = await newPage(context);
    const shown = await waitUntil("the journal from the stream", async () => {
      const j = await journalShown(page);
      return j.length === 3 && j;
    });
    check(shown[0].includes("23:10:05") && shown[0].includes("Last (ID 4)") && shown[0].includes("ein") &&
          shown[0].includes("Web") && shown[0].includes(HOSTILE + " \u00B7 192.0.2.7"), `web entry: ${shown[0]}`);
    check(shown[1].includes("Solar (ID 3)") && shown[1].includes("aus") && shown[1].includes("Wächter") &&
          shown[1].includes("\u201ETief\u201C: Batterie 0,3 V (Schwelle 0,5 V)"), `guard entry: ${shown[1]}`);
    check(shown[2].includes("Impulszeit") && shown[2].includes("nach 2 s"), `pulse entry: ${shown[2]}`);
    const next = await page.textContent("#naechste");
    check(!(await hidden(page, "zeitplan")) && next.includes("\u201E" + HOSTILE + "\u201C (ID 6) ein um ") &&
          next.endsWith("18:00"),
          `next schedule: ${next}`);
    check(await hidden(page, "waechter"), "guards section shown without guards");
    await sleep(1500);  // the stand-in's stream ends and is reopened: a 404 of /api/journal must clear nothing
    check((await journalShown(page)).length === 3, "the journal went away with a 404 of /api/journal");
    check(!(await injected(page)), "data became markup");
    step("next schedule and journal entries from the stream (time, relay, on/off, cause, detail), /api/journal 404 tolerated");

    const page2 = await context.newPage();
    page2.on("pageerror", (e) => errors.push(e.message));
    streamUp = false;
    journalAnswer = JSON.stringify({ entries: [{ ...ENTRIES[0], id: 7, name: "Heizung", on: false, user: undefined }] }) + "\n";
    await page2.goto(opt.url, { waitUntil: "load", timeout: 30000 });
    const fetched = await waitUntil("the journal fetched while the stream is away", async () => {
      const j = await journalShown(page2);
      return j.length === 1 && j;
    });
    check(fetched[0].includes("Heizung (ID 7)") && fetched[0].includes("aus") && fetched[0].endsWith("192.0.2.7"),
          `fetched entry: ${fetched[0]}`);
    check(errors.length === 0, `script errors: ${errors.join("; ")}`);
    step("with the stream away the journal comes from /api/journal?limit=10");
  } finally {
    await context.close();
  }
}

// The daemon's own journal: a toggle on the page shows up as its newest entry.
async function realJournal(browser) {
  const context = await browser.newContext({ ignoreHTTPSErrors: true, locale: "de-DE" });
  try {
    const { page, errors } = await newPage(context);
    await page.waitForFunction(() => document.querySelector('.schalter[data-id="5"]') !== null);
    await page.click('.schalter[data-id="5"]');
    const shown = await waitUntil("the toggle in the journal", async () => {
      const j = await journalShown(page);
      return j.length >= 1 && j[0].includes("(ID 5)") && j;
    });
    check(shown[0].includes("ein") && shown[0].includes("Web"), `entry: ${shown[0]}`);
    check(!(await hidden(page, "journal")), "journal section hidden");
    check(errors.length === 0, `script errors: ${errors.join("; ")}`);
    step("a toggle on the page appears in its journal");
  } finally {
    await context.close();
  }
}

await runInChromium(opt.chromium, async (browser) => {
  if (opt.mode === "guards") {
    await realGuard(browser);
    await standIns(browser);
  } else {
    await realJournal(browser);
  }
});
