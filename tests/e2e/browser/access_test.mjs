// Who may switch, in headless Chromium against a running relaisd.
//
//   node access_test.mjs --mode foreign|login|roles --url URL --trace TRACE.jsonl
//                        [--user NAME --password PASSWORD] [--reader NAME:PASSWORD]
//                        [--chromium PATH] [--time-limit SECONDS]
//
// foreign: a plain HTTP page on 127.0.0.2 (served here) holds an <img> of
//   /api/toggle?id=2 and a no-cors fetch of /api/toggle?id=1; the relays must
//   stay as they are. Then the daemon's own page must still switch.
// login: the daemon requires a login; without it the page and a fetch get
//   401, with it the page shows the voltages and switches.
// roles: the page opened with the credentials in its address works; a user
//   who may not switch (--reader NAME:PASSWORD) sees the switches read-only,
//   and a toggle the daemon refuses shows the daemon's reason until the
//   next user action.
// Prints one line per step; exits 0 when every step passed, 1 on the first
// failure, 2 on a usage error or when the time limit ran out.
import { WAIT, check, parseOptions, runInChromium, sleep, step, waitUntil } from "./harness.mjs";
import fs from "node:fs";
import http from "node:http";

const opt = parseOptions({
  mode: { type: "string" },
  url: { type: "string" },
  trace: { type: "string" },
  user: { type: "string", default: "" },
  password: { type: "string", default: "" },
  reader: { type: "string", default: "" },
}, 90, (opt) => (!["foreign", "login", "roles"].includes(opt.mode) || !opt.url || !opt.trace) &&
  "usage: node access_test.mjs --mode foreign|login|roles --url URL --trace FILE [--user NAME --password PW] [--reader NAME:PW]");

// What the daemon did to the board: card latches and main-switch line levels.
function boardEvents() {
  const events = [];
  for (const line of fs.readFileSync(opt.trace, "utf8").split("\n")) {
    try {
      const e = JSON.parse(line);
      if (e.event === "usb_latch" || (e.event === "gpio" && e.name === "GPIO17")) events.push(e);
    } catch { /* empty or still being written */ }
  }
  return events;
}
const latched = () => boardEvents().filter((e) => e.event === "usb_latch").map((e) => e.pattern);

// Clicks a switch of the daemon's own page and waits for the card to latch `pattern`.
async function switchOnPage(page, id, pattern) {
  const before = latched().length;
  await page.locator(`.schalter[data-id="${id}"]`).click({ timeout: WAIT });
  await waitUntil(`card pattern ${pattern}`, () => latched().length > before && latched().at(-1) === pattern);
}

async function foreign(browser) {
  const target = new URL(opt.url);
  const foreignPage = `<!DOCTYPE html><title>fremd</title>
<img src="${target.origin}/api/toggle?id=2">
<script>fetch("${target.origin}/api/toggle?id=1", { mode: "no-cors" }).finally(() => { document.title = "fertig"; });</script>`;
  const server = http.createServer((req, res) => {
    res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
    res.end(foreignPage);
  });
  await new Promise((resolve, reject) => server.listen(0, "127.0.0.2", resolve).on("error", reject));
  const context = await browser.newContext({ ignoreHTTPSErrors: true });
  try {
    await waitUntil("the start-up reset of the card", () => latched().length > 0);
    const boardBefore = boardEvents().length;
    const page = await context.newPage();
    const answers = new Map();  // toggle URL -> status, or the reason it failed
    // A response counts; a failure only when no response came (reading a body can still be cut off later).
    page.on("response", (r) => { if (r.url().includes("/api/toggle")) answers.set(r.url(), r.status()); });
    page.on("requestfailed", (r) => {
      if (r.url().includes("/api/toggle") && !answers.has(r.url())) answers.set(r.url(), r.failure()?.errorText);
    });
    await page.goto(`http://127.0.0.2:${server.address().port}/`, { waitUntil: "load", timeout: 30000 });
    await waitUntil("the foreign page's fetch", async () => (await page.title()) === "fertig");
    await waitUntil("both toggle requests to reach the daemon", () => answers.size === 2);
    // An image with a text answer is blocked by the browser itself (ORB) after it arrived; the
    // board, not the answer, shows whether it switched.
    for (const [url, status] of answers)
      check(status === 403 || status === "net::ERR_BLOCKED_BY_ORB", `${url} answered ${status}, not 403`);
    await sleep(1000);  // absence can only be shown by waiting: longer than any toggle takes
    check(boardEvents().length === boardBefore, `the foreign page switched: ${JSON.stringify(boardEvents().slice(boardBefore))}`);
    step("a foreign page's <img> and no-cors fetch toggles get 403 and switch nothing");

    const own = await context.newPage();
    const reply = await own.goto(opt.url, { waitUntil: "load", timeout: 30000 });
    check(reply && reply.status() === 200, `own page answered ${reply && reply.status()}`);
    check(reply.headers()["x-frame-options"] === "DENY", "own page without X-Frame-Options: DENY");
    await switchOnPage(own, 2, "00000001");
    await switchOnPage(own, 2, "00000000");
    step("the daemon's own page still switches");
    own.removeAllListeners();
  } finally {
    await context.close();
    server.close();
  }
}

async function login(browser) {
  const anonymous = await browser.newContext({ ignoreHTTPSErrors: true });
  try {
    const reply = await anonymous.request.get(opt.url);
    check(reply.status() === 401, `page without login answered ${reply.status()}`);
    check((reply.headers()["www-authenticate"] || "").startsWith("Basic "), "no Basic challenge");
    // A document of the daemon's origin (made up here, the daemon would refuse it) fetches the status.
    const page = await anonymous.newPage();
    await page.route(opt.url, (route) => route.fulfill({ contentType: "text/html", body: "<!DOCTYPE html><title>x</title>" }));
    await page.goto(opt.url, { waitUntil: "load", timeout: 30000 });
    // Without credentials to send ("omit") the browser has no login to ask for and hands the 401 to the script.
    const fetched = await page.evaluate(async () => (await fetch("/api/status", { cache: "no-store", credentials: "omit" })).status);
    check(fetched === 401, `fetch without login answered ${fetched}`);
    step("without login the page and a fetch get 401");
  } finally {
    await anonymous.close();
  }

  const context = await browser.newContext({
    ignoreHTTPSErrors: true, httpCredentials: { username: opt.user, password: opt.password },
  });
  try {
    const page = await context.newPage();
    const failed = [];
    page.on("response", (r) => { if (r.status() >= 400) failed.push(`${r.url()} ${r.status()}`); });
    const reply = await page.goto(opt.url, { waitUntil: "load", timeout: 30000 });
    check(reply && reply.status() === 200, `page with login answered ${reply && reply.status()}`);
    await waitUntil("voltages from /api/status", async () =>
      (await page.$$eval("#spannungen li .wert", (els) => els.map((e) => e.textContent))).includes("12,50"));
    await waitUntil("the start-up reset of the card", () => latched().length > 0);
    await switchOnPage(page, 3, "00000010");
    // 401 answers to requests sent before the browser had the credentials are the challenge, not a fault.
    check(failed.every((f) => f.endsWith(" 401")), `failed requests: ${failed.join(", ")}`);
    step("after logging in the page shows the voltages and switches");
    page.removeAllListeners();
  } finally {
    await context.close();
  }
}

const shownVolts = (page) => page.$$eval("#spannungen li .wert", (els) => els.map((e) => e.textContent));

async function roles(browser) {
  // Nobody gives the browser the login but the address itself.
  const context = await browser.newContext({ ignoreHTTPSErrors: true });
  try {
    const page = await context.newPage();
    const problems = [];
    page.on("pageerror", (e) => problems.push(`script error: ${e.message}`));
    page.on("console", (m) => { if (m.type() === "error" && !m.text().includes("401")) problems.push(`console error: ${m.text()}`); });
    page.on("requestfailed", (r) => problems.push(`request failed: ${r.url()} ${r.failure()?.errorText}`));
    page.on("response", (r) => { if (r.status() >= 400 && r.status() !== 401) problems.push(`${r.url()} ${r.status()}`); });
    const withLogin = new URL(opt.url);
    withLogin.username = encodeURIComponent(opt.user);
    withLogin.password = encodeURIComponent(opt.password);
    const reply = await page.goto(withLogin.href, { waitUntil: "load", timeout: 30000 });
    check(reply && reply.status() === 200, `page with the login in its address answered ${reply && reply.status()}`);
    await waitUntil("voltages", async () => (await shownVolts(page)).includes("12,50"));
    await waitUntil("charts from /api/history", () =>
      page.$$eval("#spannungen .linie", (ls) => ls.every((l) => (l.getAttribute("d") || "").startsWith("M"))));
    await waitUntil("the start-up reset of the card", () => latched().length > 0);
    await switchOnPage(page, 3, "00000010");
    await switchOnPage(page, 3, "00000000");
    check(await page.locator("#sitzung").isHidden(), "a user who may switch is told otherwise");
    check(problems.length === 0, problems.join("\n"));
    step("opened as https://name:password@host/ the page shows values and charts and switches");
    page.removeAllListeners();
  } finally {
    await context.close();
  }

  const [name, password] = [opt.reader.slice(0, opt.reader.indexOf(":")), opt.reader.slice(opt.reader.indexOf(":") + 1)];
  const reader = await browser.newContext({ ignoreHTTPSErrors: true, httpCredentials: { username: name, password } });
  try {
    const page = await reader.newPage();
    const toggles = [];
    page.on("request", (r) => { if (r.url().includes("/api/toggle")) toggles.push(r.url()); });
    await page.goto(opt.url, { waitUntil: "load", timeout: 30000 });
    await waitUntil("voltages", async () => (await shownVolts(page)).includes("12,50"));
    await waitUntil("the switches read-only", () =>
      page.$$eval(".schalter", (bs) => bs.length > 0 && bs.every((b) => b.disabled)));
    const note = await page.textContent("#sitzung");
    check(await page.locator("#sitzung").isVisible() && note.includes(name), `no read-only note: "${note}"`);
    await page.locator('.schalter[data-id="3"]').click({ force: true });
    await sleep(500);
    check(toggles.length === 0, `a read-only switch sent ${toggles}`);
    step("a user who may not switch sees the switches read-only");

    // Should the page think otherwise (an older view of the session), the
    // daemon refuses, and the page shows the daemon's own words.
    await page.route((url) => url.pathname === "/api/session", (route) =>
      route.fulfill({ contentType: "application/json", body: JSON.stringify({ user: name, may_switch: true }) }));
    await page.reload({ waitUntil: "load" });
    await waitUntil("voltages", async () => (await shownVolts(page)).includes("12,50"));
    const before = latched().length;
    await page.locator('.schalter[data-id="3"]').click();
    const message = "Schalten fehlgeschlagen: Dieser Benutzer darf nicht schalten";
    await waitUntil("the daemon's reason", async () => (await page.locator("#meldung").isVisible()) &&
                    (await page.textContent("#meldung")) === message);
    const line = await page.textContent("#verbindung");
    await waitUntil("the next events", async () => (await page.textContent("#verbindung")) !== line);
    await sleep(1500);
    check(await page.locator("#meldung").isVisible(), "the reason vanished without a user action");
    check(latched().length === before, "the card latched after a refused toggle");
    await page.locator('.zeitraum button[data-stunden="24"]').click();
    check(await page.locator("#meldung").isHidden(), "the reason stays after the next user action");
    step("a refused toggle shows the daemon's reason until the next user action");
    page.removeAllListeners();
  } finally {
    await reader.close();
  }
}

await runInChromium(opt.chromium, async (browser) => {
  if (opt.mode === "foreign") await foreign(browser);
  else if (opt.mode === "roles") await roles(browser);
  else await login(browser);
});
