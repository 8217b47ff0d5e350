// The static page of a large site (svel_map_sample_page: 2,000 anchors on
// two floors, about 30,000 pairs): within its size limit, and whole and
// usable in the browser. Its time to interactive is printed here; bench/map_page
// measures it against its target.
import assert from 'node:assert/strict';
import {stat, rm} from 'node:fs/promises';
import path from 'node:path';
import {after, before, test} from 'node:test';
import {pathToFileURL} from 'node:url';

import {buildPath, clickAnchor, launchBrowser, openPage, waitForMap, waitForState, workFolder} from './browser.mjs';
import {runProgram} from './processes.mjs';

const maximumBytes = 5 * 1024 * 1024;
let folder, browser;

before(async () => {
  folder = await workFolder('large-site');
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  if (folder) await rm(folder, {recursive: true, force: true});
});

test('the page of 2,000 anchors stays within 5 MB, opens with every anchor and pair, and answers a click',
     async t => {
  const file = path.join(folder, 'sample.html');
  const printed = await runProgram(buildPath('SVEL_MAP_SAMPLE_PAGE'), [file]);
  const pairs = Number(/^pairs (\d+)/m.exec(printed)[1]);
  const {size} = await stat(file);
  assert.ok(size <= maximumBytes, `${size} bytes`);

  const {page, problems} = await openPage(browser.browser, pathToFileURL(file).href);
  const opened = await waitForMap(page, problems, {timeoutMs: 60000});
  const interactiveMs = await page.evaluate(() => window.svelMap.interactiveMs);
  t.diagnostic(`${size} bytes, ${opened.anchors} anchors, ${pairs} pairs: interactive after ` +
               `${interactiveMs.toFixed(0)} ms`);
  assert.equal(opened.anchors, 2006);  // and the project next door's six
  assert.equal(opened.links, pairs);
  assert.ok(pairs > 25000, `${pairs} pairs`);
  // It opens on a floor of the project itself, not on the project next door's.
  assert.ok(opened.areas.some(area => area.startsWith('sample-')), `floors shown: ${opened.areas}`);
  assert.ok(opened.visibleLinks > 0, `${opened.visibleLinks} links drawn`);

  // An anchor in the middle of the first floor, with its partners on both floors.
  await clickAnchor(page, 'sample-floor1-500');
  const focused = await waitForState(page, 'focus on sample-floor1-500', state => state.focus === 'sample-floor1-500');
  assert.equal(focused.focus, 'sample-floor1-500');
  const partners = await page.$$eval('#panel .partner', rows => rows.length);
  assert.ok(partners > 20, `${partners} partners`);
  assert.deepEqual(problems, [], 'console errors or script errors on the page');
  assert.deepEqual(focused.errors, []);
});
