// Shared by svel-map's browser tests and bench/map_page: Debian's Chromium started
// headless through puppeteer-core, pages opened with their console errors and
// script errors collected, and waits that poll against a deadline.
import {existsSync} from 'node:fs';
import {mkdir, mkdtemp, rm} from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import {fileURLToPath} from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));

async function loadPuppeteer() {
  try {
    return (await import('puppeteer-core')).default;
  } catch (error) {
    if (error.code !== 'ERR_MODULE_NOT_FOUND') throw error;
    throw new Error(`puppeteer-core is not installed in ${here}/node_modules: run scripts/install-deps ` +
                    `(it runs npm ci there from the lock file)`);
  }
}
const puppeteer = await loadPuppeteer();

export const chromiumPath = process.env.SVEL_CHROMIUM || '/usr/bin/chromium';
// This machine reaches no network: without these Chromium keeps trying
// Google's services, and the root user needs --no-sandbox.
export const chromiumFlags = [
  '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync',
];
export const viewport = {width: 1280, height: 800};

// What ctest passes in the environment (the build's programs); a clear
// failure when a test file is run some other way.
export function buildPath(name) {
  const value = process.env[name];
  if (!value)
    throw new Error(`${name} is not set: run the browser tests through ctest in a build folder ` +
                    `(ctest -L browser), which gives them the build's programs`);
  return value;
}

// A new folder for one test's files, under the build's temporary folder.
export async function workFolder(prefix) {
  const parent = process.env.SVEL_TEST_TMPDIR || os.tmpdir();
  await mkdir(parent, {recursive: true});
  return mkdtemp(path.join(parent, `${prefix}-`));
}

// Chromium with a profile of its own, removed by close().
export async function launchBrowser() {
  if (!existsSync(chromiumPath))
    throw new Error(`Chromium is not installed at ${chromiumPath}: run scripts/install-deps`);
  const profile = await mkdtemp(path.join(os.tmpdir(), 'svel-chromium-'));
  let browser;
  try {
    browser = await puppeteer.launch({
      executablePath: chromiumPath, headless: true, userDataDir: profile, args: chromiumFlags,
      defaultViewport: viewport,
    });
  } catch (error) {
    await rm(profile, {recursive: true, force: true});
    throw error;
  }
  return {
    browser,
    async close() {
      await browser.close();
      await rm(profile, {recursive: true, force: true});
    },
  };
}

// A new tab at url; `problems` collects every console error and uncaught
// script error the page has from then on, each as one line of text.
export async function openPage(browser, url) {
  const page = await browser.newPage();
  const problems = [];
  page.on('console', message => {
    if (message.type() !== 'error') return;
    const where = message.location()?.url;
    // Chromium asks every server for an icon the page never named.
    if (where && new URL(where).pathname === '/favicon.ico') return;
    problems.push(`console error: ${message.text()}${where ? ` (${where})` : ''}`);
  });
  page.on('pageerror', error => problems.push(`page error: ${error.message}`));
  await page.goto(url, {waitUntil: 'load'});
  return {page, problems};
}

// Calls check until it returns something other than undefined, null or
// false, and returns that; fails after timeoutMs naming what was awaited
// and what check saw last (describe turns its last answer into text).
export async function waitFor(what, check, {timeoutMs = 10000, intervalMs = 50, describe = last => last} = {}) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    last = await check();
    if (last !== undefined && last !== null && last !== false) return last;
    if (Date.now() >= deadline) break;
    await new Promise(resolve => setTimeout(resolve, intervalMs));
  }
  throw new Error(`${what}: not within ${timeoutMs} ms; last seen: ${JSON.stringify(describe(last))}`);
}

export function mapState(page) {
  return page.evaluate(() => window.svelMap.state());
}

// Waits for window.svelMap.ready (the first data drawn, the handlers on) and
// returns the map's state; the page's problems go into the failure.
export async function waitForMap(page, problems, {timeoutMs = 15000} = {}) {
  await waitFor('window.svelMap.ready', () => page.evaluate(() => window.svelMap?.ready === true), {
    timeoutMs,
    describe: () => ({problems}),
  });
  return mapState(page);
}

// Polls the map's state until predicate holds for it, and returns that state.
export function waitForState(page, what, predicate, options = {}) {
  let last;
  return waitFor(what, async () => {
    last = await mapState(page);
    return predicate(last) ? last : null;
  }, {...options, describe: () => last});
}

// A real click where the page draws that anchor.
export async function clickAnchor(page, uid) {
  const where = await page.evaluate(anchor => window.svelMap.screenPosition(anchor), uid);
  if (!where) throw new Error(`the page gives no screen position for anchor ${uid}`);
  await page.mouse.click(where.x, where.y);
}
