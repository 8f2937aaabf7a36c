// What every browser test script shares: its options and their time limit,
// the failure that ends a run, the steps it prints, waiting for the page or
// the board, the emulated board's control FIFO, and the run in Chromium.
// A script prints one line per step; it exits 0 when every step passed, 1 on
// the first failure, 2 on a usage error or when the time limit ran out.
import { launchChromium } from "./launch_chromium.mjs";
import fs from "node:fs";
import { parseArgs } from "node:util";

export const WAIT = 15000;  // one step: a few poll cycles of the page, generous for a loaded machine

export class Failure extends Error {}

export function check(condition, message) {
  if (!condition) throw new Failure(message);
}

export const step = (text) => console.log(`ok   ${text}`);
export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Polls `probe` (sync or async) until it returns a truthy value; fails with
// `what` and the last value seen when `timeout` passes.
export async function waitUntil(what, probe, timeout = WAIT) {
  const deadline = Date.now() + timeout;
  let last;
  for (;;) {
    last = await probe();
    if (last) return last;
    if (Date.now() >= deadline) throw new Failure(`timed out after ${timeout} ms waiting for ${what}; last: ${JSON.stringify(last)}`);
    await sleep(50);
  }
}

// The script's own `options` plus --chromium and --time-limit (seconds,
// `timeLimit` unless given). `usage` returns the usage line when the values
// do not do, else nothing. Nothing may hang: from here on the whole run has
// a hard limit.
export function parseOptions(options, timeLimit, usage) {
  const { values: opt } = parseArgs({
    options: {
      ...options,
      chromium: { type: "string", default: "/usr/bin/chromium" },
      "time-limit": { type: "string", default: String(timeLimit) },
    },
  });
  const wrong = usage(opt);
  if (wrong) {
    console.error(wrong);
    process.exit(2);
  }
  setTimeout(() => {
    console.error(`FAIL: time limit of ${opt["time-limit"]} s ran out`);
    process.exit(2);
  }, Number(opt["time-limit"]) * 1000).unref();
  return opt;
}

// Writes lines to the emulated board's control FIFO, which is opened only
// when a line is written.
export function controlWriter(fifo) {
  return (line) => {
    // Non-blocking like the fixture: the emulated board keeps the FIFO open for reading.
    const fd = fs.openSync(fifo, fs.constants.O_WRONLY | fs.constants.O_NONBLOCK);
    try { fs.writeSync(fd, line + "\n"); } finally { fs.closeSync(fd); }
  };
}

// Runs `body` with a headless Chromium, closes it, and ends the process: 0
// when `body` passed, 1 with the failure's message (or the error's stack).
export async function runInChromium(executablePath, body) {
  try {
    const browser = await launchChromium(executablePath);
    try {
      await body(browser);
    } finally {
      await browser.close();
    }
    process.exit(0);
  } catch (e) {
    console.error(`FAIL: ${e instanceof Failure ? e.message : e.stack || e}`);
    process.exit(1);
  }
}
