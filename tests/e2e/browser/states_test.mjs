// What the default page shows when things go wrong, in headless Chromium
// against a running relaisd.
//
//   node states_test.mjs --url URL --control FIFO [--chromium PATH] [--time-limit SECONDS]
//
// bus: the emulated bus fails (control channel "fault 1 eio") and recovers;
//   the daemon's own stream tells the page, which shows no reading for every
//   channel and keeps the failure out of the charts.
// readings: the stream says a read failed (a status event with 0 V, then a
//   readings event marking the channel false); the history has gaps (null).
//   The page shows "no reading", the charts break at the gaps, their ranges
//   ignore both, and the time axis is labelled in local time.
// stream: /api/events answers 503 with Retry-After, then fails on the
//   network; the page waits as asked, polls meanwhile, reopens the stream
//   and stops polling once it runs again.
// Both stand in for the daemon's answers through the browser's request
// routing where the emulated board cannot produce them on demand; every
// other request reaches the daemon.
// Prints one line per step; exits 0 when every step passed, 1 on the first
// failure, 2 on a usage error or when the time limit ran out.
import { check, controlWriter, parseOptions, runInChromium, sleep, step, waitUntil } from "./harness.mjs";

const opt = parseOptions({
  url: { type: "string" },
  control: { type: "string" },
}, 120, (opt) => (!opt.url || !opt.control) && "usage: node states_test.mjs --url URL --control FIFO [--chromium PATH]");
const control = controlWriter(opt.control);

const shownVolts = (page) => page.$$eval("#spannungen li .wert", (els) => els.map((e) => e.textContent));
const charts = (page) => page.$$eval("#spannungen li", (els) => els.map((li) => ({
  line: li.querySelector("svg .linie").getAttribute("d"),
  range: li.querySelector(".bereich").textContent,
  failed: li.classList.contains("ohne-messung"),
  mark: getComputedStyle(li.querySelector(".fehlt")).display !== "none" ? li.querySelector(".fehlt").textContent : "",
})));
const statusLine = (page) => page.textContent("#verbindung");

// A status document as the daemon writes it: a failed read is 0 there.
function statusDocument(volts) {
  const [v1, v2, v3, v4, v5] = volts;
  return JSON.stringify({ v1, v2, v3, v4, v5, names: ["Batterie", "Solar", "Last", "Netz", "Generator"],
                          relais: [{ id: 1, name: "Hauptschalter", state: false }], version: "0.2.2", build_date: "null" });
}

// A history with gaps: channel 1 reads 2.0, 2.1, nothing, 2.5, 2.4 in the
// last minute; channel 2 never read anything but 3.0; a minute without any
// reading lies in between (minutes closer than three apart make one stroke).
function history(now) {
  const recentT = [50, 40, 30, 20, 10].map((s) => now - s * 1000);
  const recent = [
    [1, 1, 1, 1, 1], [2.0, 2.1, null, 2.5, 2.4], [3, null, null, null, 3], [0.5, 0.5, 0.5, 0.5, 0.5], [12.5, 12.5, 12.5, 12.5, 12.5],
  ];
  const minute = Math.floor(now / 60000) * 60000;
  const minutesT = [13, 12, 11, 10].map((m) => minute - m * 60000);
  const flat = (v) => [v, v, v, v];
  const mean = [flat(1), [2.2, 2.3, null, 2.2], [3, null, null, 3], flat(0.5), flat(12.5)];
  return JSON.stringify({ interval_ms: 1000, now, recent: { t: recentT, v: recent }, minutes: { t: minutesT, min: mean, mean, max: mean } });
}

async function readings(browser) {
  // Nepal is UTC+05:45: ticks placed by UTC instead of local time show up.
  const context = await browser.newContext({ ignoreHTTPSErrors: true, locale: "de-DE", timezoneId: "Asia/Kathmandu" });
  let standIn = true;
  const failedRead = "id: 1\ndata: " + statusDocument([1, 2, 0, 0.5, 12.5]) + "\n\n" +
                     "event: readings\ndata: {\"valid\":[true,true,false,true,true]}\n\n";
  await context.route((url) => url.pathname === "/api/events", (route) =>
    standIn ? route.fulfill({ status: 200, contentType: "text/event-stream", body: failedRead }) : route.continue());
  // While the stand-in runs, polls (between its streams) get nowhere: the page shows only what the stream said.
  await context.route((url) => url.pathname === "/api/status", (route) => (standIn ? route.abort() : route.continue()));
  await context.route((url) => url.pathname === "/api/history", (route) =>
    route.fulfill({ status: 200, contentType: "application/json", body: history(Date.now()) }));
  await context.addInitScript(() => {
    window.gezeigteZeilen = [];
    document.addEventListener("DOMContentLoaded", () => {
      const line = document.getElementById("verbindung");
      new MutationObserver(() => window.gezeigteZeilen.push(line.textContent))
        .observe(line, { childList: true, characterData: true, subtree: true });
    });
  });
  try {
    const page = await context.newPage();
    const errors = [];
    page.on("pageerror", (e) => errors.push(e.message));
    await page.goto(opt.url, { waitUntil: "load", timeout: 30000 });
    await waitUntil("a failed read shown as no reading", async () => (await shownVolts(page))[2] === "\u2013\u2013");
    check(JSON.stringify(await shownVolts(page)) === JSON.stringify(["1,00", "2,00", "\u2013\u2013", "0,50", "12,50"]),
          `shown: ${await shownVolts(page)}`);
    const c = await charts(page);
    check(c[2].failed && c[2].mark === "keine Messung", `channel 2 not marked: ${JSON.stringify(c[2])}`);
    check(c.filter((x) => x.failed).length === 1, "other channels marked as failed");
    // The stand-in's stream ends after its events, so the line soon tells that instead: look at all it said.
    await waitUntil("the status line to tell of the failed read",
                    () => page.evaluate(() => window.gezeigteZeilen.some((l) => l.includes("1 Messung fehlgeschlagen"))));
    step("a failed read shows \u201E\u2013\u2013\u201C and \u201Ekeine Messung\u201C, never 0,00 V");

    await waitUntil("the charts from the history", async () => (await charts(page))[1].range !== "");
    await sleep(1500);  // more events of the stand-in: none may bring its 0 V into a chart
    const drawn = await charts(page);
    check(drawn[1].range === "1 h: 2,00 \u2026 2,50 V", `channel 1 range ignores the gap: ${drawn[1].range}`);
    check(drawn[2].range === "1 h: 3,00 \u2026 3,00 V", `channel 2 range: ${drawn[2].range}`);
    const strokes = (d) => d.split("M").length - 1;
    // Two runs of minutes around the empty one, two runs of readings around the missing one.
    check(strokes(drawn[1].line) === 4, `channel 1: a stroke per run between gaps: ${drawn[1].line}`);
    check(strokes(drawn[2].line) >= 2, `channel 2 drawn across its gap: ${drawn[2].line}`);
    step("charts break at missing readings and their ranges ignore them");

    // The labels: local time, at the place on the chart where that time lies.
    const axis = async (stunden) => page.$$eval("#spannungen li:first-child .zeitachse span", (spans, stunden) => {
      const bis = Date.now(), von = bis - stunden * 3600000;
      return spans.map((s) => {
        const [h, m] = s.textContent.split(":").map(Number);
        const t = new Date(bis);
        t.setHours(h, m, 0, 0);
        while (t.getTime() > bis) t.setDate(t.getDate() - 1);
        return { text: s.textContent, expected: (t.getTime() - von) / (bis - von) * 100, left: parseFloat(s.style.left) };
      });
    }, stunden);
    const checkAxis = (labels, stunden, minutes) => {
      check(labels.length >= 2, `${stunden} h: only ${labels.length} time labels`);
      for (const l of labels) {
        check(/^\d\d:\d\d$/.test(l.text) && minutes.includes(l.text.slice(stunden === 1 ? 3 : 0)), `${stunden} h: label ${l.text}`);
        check(Math.abs(l.left - l.expected) < 1.5, `${stunden} h: ${l.text} at ${l.left}%, its time lies at ${l.expected.toFixed(1)}%`);
      }
      for (let i = 1; i < labels.length; i++) check(labels[i].left > labels[i - 1].left, `${stunden} h: labels out of order`);
    };
    checkAxis(await axis(1), 1, ["00", "15", "30", "45"]);
    await page.locator('.zeitraum button[data-stunden="24"]').click();
    checkAxis(await axis(24), 24, ["00:00", "06:00", "12:00", "18:00"]);
    await page.locator('.zeitraum button[data-stunden="1"]').click();
    step("charts have a time axis in local time (" + (await axis(1)).map((l) => l.text).join(" ") + ")");

    standIn = false;
    await waitUntil("the daemon's own reading after the stream reopened", async () => (await shownVolts(page))[2] === "3,00");
    check(!(await charts(page))[2].failed, "channel 2 still marked as failed");
    check(errors.length === 0, `script errors: ${errors.join("; ")}`);
    step("a reading that works again is shown again");
  } finally {
    await context.close();
  }
}

async function bus(browser) {
  const context = await browser.newContext({ ignoreHTTPSErrors: true, locale: "de-DE" });
  try {
    const page = await context.newPage();
    const errors = [];
    page.on("pageerror", (e) => errors.push(e.message));
    await page.goto(opt.url, { waitUntil: "load", timeout: 30000 });
    const normal = ["1,00", "2,00", "3,00", "0,50", "12,50"];
    await waitUntil("the readings", async () => JSON.stringify(await shownVolts(page)) === JSON.stringify(normal));
    await waitUntil("the charts", async () => (await charts(page)).every((c) => c.range.startsWith("1 h: ")));
    control("fault 1 eio");
    await waitUntil("no reading on every channel", async () => (await charts(page)).every((c) => c.failed && c.mark));
    check((await shownVolts(page)).every((v) => v === "\u2013\u2013"), `shown: ${await shownVolts(page)}`);
    await waitUntil("the status line to count them", async () => (await statusLine(page)).includes("5 Messungen fehlgeschlagen"));
    await sleep(1500);  // events of the failing bus: none may put a 0 into a chart
    control("fault 1 none");
    await waitUntil("the readings back", async () => JSON.stringify(await shownVolts(page)) === JSON.stringify(normal));
    check(!(await statusLine(page)).includes("fehlgeschlagen"), `status line: ${await statusLine(page)}`);
    for (const c of await charts(page)) check(!c.range.includes(" 0,00 "), `a failed read in a chart: ${c.range}`);
    check(errors.length === 0, `script errors: ${errors.join("; ")}`);
    step("a failing bus shows no reading from the daemon's own stream, and its charts stay clean");
  } finally {
    await context.close();
  }
}

async function stream(browser) {
  const context = await browser.newContext({ ignoreHTTPSErrors: true, locale: "de-DE" });
  const events = [];  // times of the requests of /api/events
  const polls = [];
  await context.route((url) => url.pathname === "/api/events", (route) => {
    events.push(Date.now());
    if (events.length <= 2)  // the stream and the page's question why
      return route.fulfill({ status: 503, contentType: "text/plain; charset=utf-8", headers: { "Retry-After": "3" },
                             body: "Zu viele Abonnenten des Ereignisstroms\n" });
    if (events.length === 3) return route.abort("connectionreset");
    return route.continue();
  });
  try {
    const page = await context.newPage();
    const errors = [];
    page.on("pageerror", (e) => errors.push(e.message));
    page.on("request", (r) => { if (new URL(r.url()).pathname === "/api/status") polls.push(Date.now()); });
    await page.goto(opt.url, { waitUntil: "load", timeout: 30000 });
    await waitUntil("the server's reason and the wait", async () => {
      const line = await statusLine(page);
      return line.includes("Zu viele Abonnenten des Ereignisstroms") && line.includes("neuer Versuch in 3 s");
    });
    await waitUntil("the values from polling meanwhile", async () => (await shownVolts(page))[4] === "12,50");
    await waitUntil("the stream to be opened again", () => events.length >= 5, 20000);
    await waitUntil("values from the stream again", async () => {
      const line = await statusLine(page);
      return line.startsWith("Aktualisiert") && !line.includes("Abfrage");
    });
    check(events[2] - events[0] >= 3000, `reopened ${events[2] - events[0]} ms after a 503 with Retry-After: 3`);
    check(events[4] - events[2] >= 1000, `reopened ${events[4] - events[2]} ms after the network error, without back-off`);
    const meanwhile = polls.filter((t) => t > events[0] && t < events[4]).length;
    check(meanwhile >= 1, "no polling while the stream was away");
    check(meanwhile <= (events[4] - events[0]) / 1000 + 1, `${meanwhile} polls in ${events[4] - events[0]} ms`);
    const pollsBefore = polls.length;
    await sleep(3000);  // absence can only be shown by waiting: three poll periods
    check(polls.length === pollsBefore, `still polling with the stream back (${polls.length - pollsBefore} more)`);
    check(events.length === 5, `${events.length} stream requests, expected 5`);
    check(errors.length === 0, `script errors: ${errors.join("; ")}`);
    step(`after a 503 the stream is reopened as Retry-After says, after a network error with back-off; polls only meanwhile (${meanwhile})`);
  } finally {
    await context.close();
  }
}

await runInChromium(opt.chromium, async (browser) => {
  await bus(browser);
  await readings(browser);
  await stream(browser);
});
