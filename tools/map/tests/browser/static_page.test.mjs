// The page svel-map writes from a saved neighbours answer and svel's
// database, opened from its file and used with the mouse and the keyboard.
// The site (svel_map_browser_site): floor n1 with a, b, c, d, e and f on a
// 7 m grid, g and h on floor n2, s-1 of project south; a-c falling, d
// silent, a-e and e-f weak, f isolated, b-f never measured.
import assert from 'node:assert/strict';
import {readFile, rm} from 'node:fs/promises';
import path from 'node:path';
import {after, afterEach, before, beforeEach, describe, test} from 'node:test';
import {pathToFileURL} from 'node:url';

import {buildPath, clickAnchor, launchBrowser, mapState, openPage, waitForMap, waitForState, workFolder}
    from './browser.mjs';
import {runProgram} from './processes.mjs';

describe('the static page of svel-map', () => {
  let folder, browser, page, problems, answer;

  before(async () => {
    folder = await workFolder('static-page');
    await runProgram(buildPath('SVEL_MAP_BROWSER_SITE'), [folder]);
    await runProgram(buildPath('SVEL_MAP_BINARY'), [
      '--neighbors', path.join(folder, 'neighbors.json'), '--db', path.join(folder, 'svel.db'), '--project', 'north',
      '--out', folder,
    ]);
    answer = JSON.parse(await readFile(path.join(folder, 'neighbors.json'), 'utf8'));
    browser = await launchBrowser();
    ({page, problems} = await openPage(browser.browser, pathToFileURL(path.join(folder, 'north.html')).href));
  });
  after(async () => {
    await browser?.close();
    if (folder) await rm(folder, {recursive: true, force: true});
  });
  // Every test starts from the page as it opens, and answers for its own errors.
  beforeEach(async () => {
    problems.length = 0;
    await page.reload({waitUntil: 'load'});
    await waitForMap(page, problems);
  });
  afterEach(async () => {
    assert.deepEqual(problems, [], 'console errors or script errors on the page');
    assert.deepEqual((await mapState(page)).errors, [], 'errors the page caught');
  });

  // The saved answer's LQI of a pair, as the panel shows it.
  const lqiText = (anchor, partner) => {
    const lqi = answer.anchors.find(a => a.uid === anchor).neighbors.find(n => n.uid === partner).lqi;
    return lqi === null ? '–' : String(lqi);
  };
  const panel = () => page.$eval('#panel', element => ({
    hidden: element.hidden,
    title: element.querySelector('h2')?.textContent ?? null,
    rows: [...element.querySelectorAll('.partner')].map(row => ({
      uid: row.dataset.uid,
      lqi: row.querySelector('.lqi b').textContent,
      age: row.querySelector('.age').textContent,
      selected: row.classList.contains('selected'),
    })),
  }));
  // On the screen, the middle of b, c, e and f: no anchor of floor n1 there.
  const emptySpot = async () => {
    const corners = await page.evaluate(() => ['b', 'c', 'e', 'f'].map(uid => window.svelMap.screenPosition(uid)));
    return {x: corners.reduce((sum, p) => sum + p.x, 0) / 4, y: corners.reduce((sum, p) => sum + p.y, 0) / 4};
  };

  test('a click on an anchor opens its panel: every partner, the strongest adjusted LQI first', async () => {
    const cases = [
      {anchor: 'a', partners: ['b', 'c', 'g', 'e', 'd']},  // d never answered: last
      {anchor: 'e', partners: ['b', 'c', 'f', 'a']},
      {anchor: 'f', partners: ['e']},  // b-f was never measured: no link
      {anchor: 'd', partners: ['a']},
    ];
    for (const {anchor, partners} of cases) {
      await clickAnchor(page, anchor);
      await waitForState(page, `focus on ${anchor}`, state => state.focus === anchor);
      const shown = await panel();
      assert.equal(shown.hidden, false, anchor);
      assert.equal(shown.title, anchor);
      assert.deepEqual(shown.rows.map(row => row.uid), partners, `partners of ${anchor}`);
      for (const row of shown.rows) {
        assert.equal(row.lqi, lqiText(anchor, row.uid), `LQI of ${anchor}-${row.uid}`);
        assert.match(row.age, /ago$/, `age of ${anchor}-${row.uid}`);
      }
    }
  });

  test('a click on empty map and Escape each clear the focus', async () => {
    const clearers = {
      'a click on empty map': async () => {
        const spot = await emptySpot();
        await page.mouse.click(spot.x, spot.y);
      },
      'Escape': () => page.keyboard.press('Escape'),
    };
    for (const [name, clear] of Object.entries(clearers)) {
      await clickAnchor(page, 'a');
      await waitForState(page, 'focus on a', state => state.focus === 'a');
      await clear();
      await waitForState(page, `no focus after ${name}`, state => state.focus === null && state.focusLink === null);
      assert.equal((await panel()).hidden, true, `the panel after ${name}`);
    }
  });

  test('the slider hides the links below it; "every link" shows those that are no anchor\'s strongest', async () => {
    // Floor n1 alone is shown: its 8 links, a-d without an answer.
    const floorLinks = answer.anchors.filter(a => a.area_uid === 'n1').flatMap(
        a => a.neighbors.filter(n => n.uid > a.uid && (n.lqi !== null || n.ts !== null) &&
                                     answer.anchors.find(b => b.uid === n.uid)?.area_uid === 'n1'));
    assert.equal(floorLinks.length, 8);
    const opened = await mapState(page);
    assert.deepEqual(opened.areas, ['n1']);

    await page.click('#all-links');
    const every = await waitForState(page, 'every link', state => state.allLinks);
    assert.equal(every.visibleLinks, floorLinks.length);
    assert.ok(opened.visibleLinks < every.visibleLinks,
              `each anchor's strongest (${opened.visibleLinks}) are fewer than every link (${every.visibleLinks})`);

    // A click on the slider's track at 60 % of its width.
    const track = await (await page.$('#min-lqi')).boundingBox();
    await page.mouse.click(track.x + track.width * 0.6, track.y + track.height / 2);
    const raised = await waitForState(page, 'the slider moved', state => state.minLqi > 0);
    assert.ok(raised.minLqi > 100 && raised.minLqi < 200, `slider at ${raised.minLqi}`);
    assert.equal(raised.visibleLinks, floorLinks.filter(n => n.lqi !== null && n.lqi >= raised.minLqi).length,
                 `links of LQI ${raised.minLqi} or more`);
    assert.ok(raised.visibleLinks < every.visibleLinks);

    await page.keyboard.press('End');
    const top = await waitForState(page, 'the slider at its end', state => state.minLqi === 255);
    assert.equal(top.visibleLinks, 0);
  });

  test('a drag pans the map; the wheel zooms it about the pointer', async () => {
    const before = (await mapState(page)).view;
    const spot = await emptySpot();
    await page.mouse.move(spot.x, spot.y);
    await page.mouse.down();
    await page.mouse.move(spot.x + 60, spot.y + 40, {steps: 4});
    await page.mouse.move(spot.x + 120, spot.y + 80, {steps: 4});
    await page.mouse.up();
    const panned = await waitForState(page, 'the view panned', state => state.view.x !== before.x);
    assert.equal(panned.focus, null, 'a drag is no click');
    assert.equal(panned.view.scale, before.scale);
    assert.ok(Math.abs(panned.view.x - before.x - 120) < 1 && Math.abs(panned.view.y - before.y - 80) < 1,
              `panned by (${panned.view.x - before.x}, ${panned.view.y - before.y})`);

    const position = uid => page.evaluate(anchor => window.svelMap.screenPosition(anchor), uid);
    const a = await position('a'), c = await position('c');
    await page.mouse.move(a.x, a.y);
    await page.mouse.wheel({deltaY: -400});
    const zoomed = await waitForState(page, 'the view zoomed', state => state.view.scale > panned.view.scale);
    const a2 = await position('a'), c2 = await position('c');
    assert.ok(Math.hypot(a2.x - a.x, a2.y - a.y) < 1, 'the anchor under the pointer stays under it');
    assert.ok(Math.hypot(c2.x - a2.x, c2.y - a2.y) > Math.hypot(c.x - a.x, c.y - a.y) * 1.2,
              `c moves away from a (scale ${panned.view.scale} -> ${zoomed.view.scale})`);
  });

  test('each health finding is listed, and its button selects its anchor and pair', async () => {
    const buttons = await page.$$eval('#health .finding', list => list.map(
        button => [button.dataset.kind, button.dataset.anchor, button.dataset.partner ?? null]));
    assert.deepEqual(buttons.sort(), [
      ['falling', 'a', 'c'], ['isolated', 'f', null], ['never', 'b', 'f'], ['silent', 'd', null], ['weak', 'a', 'e'],
      ['weak', 'e', 'f'],
    ]);
    for (const [kind, anchor, partner] of buttons) {
      const selector = `#health .finding[data-kind="${kind}"][data-anchor="${anchor}"]` +
                       (partner ? `[data-partner="${partner}"]` : '');
      await page.click(selector);
      const state = await waitForState(page, `focus from ${selector}`, state => state.focus === anchor);
      assert.deepEqual(state.focusLink, partner ? [anchor, partner] : null, selector);
      const shown = await panel();
      assert.equal(shown.title, anchor, selector);
      assert.deepEqual(shown.rows.filter(row => row.selected).map(row => row.uid),
                       partner && shown.rows.some(row => row.uid === partner) ? [partner] : [], selector);
    }
  });
});
