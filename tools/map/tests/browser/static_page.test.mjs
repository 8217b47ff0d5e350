// The page svel-map writes from a saved neighbours answer and svel's
// database, opened from its file and used with the mouse and the keyboard.
// The site (svel_map_browser_site): floor n1 with a, b, c, d, e and f on a
// 7 m grid and i beside a, g and h on floor n2, s-1 of project south on its
// own floor s1 and s-2 of south standing on n1; a-c falling, d silent, a-e
// and e-f weak, f isolated, b-f never measured. On n1 each anchor's three
// strongest links are all the answered links of the floor but a-e.
import assert from 'node:assert/strict';
import {readFile, rm, writeFile} from 'node:fs/promises';
import path from 'node:path';
import {after, afterEach, before, beforeEach, describe, test} from 'node:test';
import {pathToFileURL} from 'node:url';

import {buildPath, clickAnchor, launchBrowser, mapState, openPage, waitForMap, waitForState, workFolder}
    from './browser.mjs';
import {runProgram} from './processes.mjs';

let folder, browser, answer;
// Every measured pair of the saved answer by its uids ("a-b", the smaller
// first), with its LQI (null: never answered).
const measured = new Map();
// The links of floor n1 between north's anchors, and those drawn by default.
let floorLinks, drawnByDefault;
const notStrongest = ['a-e'];

before(async () => {
  folder = await workFolder('static-page');
  await runProgram(buildPath('SVEL_MAP_BROWSER_SITE'), [folder]);
  answer = JSON.parse(await readFile(path.join(folder, 'neighbors.json'), 'utf8'));
  const areaOf = new Map(answer.anchors.map(anchor => [anchor.uid, anchor.area_uid]));
  for (const anchor of answer.anchors)
    for (const partner of anchor.neighbors)
      if (partner.lqi !== null || partner.ts !== null)
        measured.set([anchor.uid, partner.uid].sort().join('-'), partner.lqi);
  floorLinks = [...measured.keys()].filter(name => name.split('-').every(uid => areaOf.get(uid) === 'n1'));
  drawnByDefault = floorLinks.filter(name => measured.get(name) !== null && !notStrongest.includes(name));
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  if (folder) await rm(folder, {recursive: true, force: true});
});

// How many of the named links the slider at minLqi lets through: unanswered
// ones only at 0.
const passing = (names, minLqi) => names.filter(name => {
  assert.ok(measured.has(name), `${name} is a measured pair of the site`);
  const lqi = measured.get(name);
  return lqi === null ? minLqi === 0 : lqi >= minLqi;
}).length;

// The slider moved as its keys move it: the value set, its input event fired.
async function setSlider(page, minLqi) {
  await page.$eval('#min-lqi', (slider, value) => {
    slider.value = String(value);
    slider.dispatchEvent(new Event('input', {bubbles: true}));
  }, minLqi);
  return waitForState(page, `the slider at ${minLqi}`, state => state.minLqi === minLqi);
}

// A check box of the page ticked or cleared by a click, when it is not already.
async function setBox(page, selector, checked) {
  if (await page.$eval(selector, box => box.checked) !== checked) await page.click(selector);
}

// svel-map's page of arguments written into a folder of its own, opened at
// fragment; returns the page, its problems and the map's state once drawn.
let written = 0;
async function openWritten(args, fragment = '') {
  const out = path.join(folder, `written-${++written}`);
  const printed = await runProgram(buildPath('SVEL_MAP_BINARY'), [...args, '--out', out]);
  const file = /^map of project .*: (.*)$/m.exec(printed)[1];
  const {page, problems} = await openPage(browser.browser, pathToFileURL(file).href + fragment);
  return {page, problems, state: await waitForMap(page, problems)};
}

describe('the static page of svel-map', () => {
  let page, problems;

  before(async () => {
    ({page, problems} = await openWritten(
        ['--neighbors', path.join(folder, 'neighbors.json'), '--db', path.join(folder, 'svel.db'), '--project', 'north']));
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
      {anchor: 'a', partners: ['b', 'c', 'i', 'g', 'e', 'd']},  // d never answered: last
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

  test('"every link" adds the answered a-e, no anchor\'s three strongest; the slider hides the links below it',
       async () => {
    const opened = await mapState(page);
    assert.deepEqual(opened.areas, ['n1']);
    assert.equal(floorLinks.length, 9);
    assert.equal(measured.get('a-d'), null);
    assert.equal(measured.get('a-e'), 70, 'the weakest answered link of n1');
    // [slider, links drawn by default, every link]: at 1 the unanswered a-d
    // is out, and only a-e stays apart; above a-e's LQI nothing does.
    const cases = [[0, 7, 9], [1, 7, 8], [70, 7, 8], [71, 7, 7]];
    for (const [minLqi, strongest, every] of cases) {
      await setSlider(page, minLqi);
      await setBox(page, '#all-links', false);
      const drawn = await waitForState(page, `each anchor's strongest at ${minLqi}`, state => !state.allLinks);
      await setBox(page, '#all-links', true);
      const all = await waitForState(page, `every link at ${minLqi}`, state => state.allLinks);
      assert.equal(drawn.visibleLinks, strongest, `each anchor's strongest at ${minLqi}`);
      assert.equal(drawn.visibleLinks, passing(drawnByDefault, minLqi));
      assert.equal(all.visibleLinks, every, `every link at ${minLqi}`);
      assert.equal(all.visibleLinks, passing(floorLinks, minLqi));
    }

    const shown = await setSlider(page, 0);
    // A click on the slider's track at 60 % of its width.
    const track = await (await page.$('#min-lqi')).boundingBox();
    await page.mouse.click(track.x + track.width * 0.6, track.y + track.height / 2);
    const raised = await waitForState(page, 'the slider moved', state => state.minLqi > 0);
    assert.ok(raised.minLqi > 100 && raised.minLqi < 200, `slider at ${raised.minLqi}`);
    assert.equal(raised.visibleLinks, passing(floorLinks, raised.minLqi), `links of LQI ${raised.minLqi} or more`);
    assert.ok(raised.visibleLinks < shown.visibleLinks);
    assert.equal(await page.$eval('#min-lqi-value', value => value.textContent), String(raised.minLqi));

    await page.keyboard.press('End');
    const top = await waitForState(page, 'the slider at its end', state => state.minLqi === 255);
    assert.equal(top.visibleLinks, 0);
  });

  test('pairs with other projects\' anchors and links between floors are drawn only when ticked', async () => {
    // Every answered link: what the layers let through, link by link.
    await setBox(page, '#all-links', true);
    await setSlider(page, 1);
    const n1 = floorLinks.filter(name => measured.get(name) !== null);
    const cases = [
      {areas: ['n1'], links: n1},
      // s-2 of south stands on n1.
      {areas: ['n1'], otherProjects: true, links: [...n1, 'c-s-2']},
      {areas: ['n1', 's1'], between: true, links: n1},
      {areas: ['n1', 's1'], between: true, otherProjects: true, links: [...n1, 'c-s-1', 'c-s-2']},
      {areas: ['n1', 'n2'], links: [...n1, 'g-h']},
      {areas: ['n1', 'n2'], between: true, links: [...n1, 'g-h', 'a-g']},
      {areas: ['n2'], between: true, links: ['g-h']},
      {areas: ['n2', 's1'], between: true, otherProjects: true, links: ['g-h']},
    ];
    for (const {areas, otherProjects = false, between = false, links} of cases) {
      const layers = `floors ${areas}${otherProjects ? ', other projects' : ''}${between ? ', between floors' : ''}`;
      // The boxes clicked as they differ; the floors' first, so that one is always shown.
      const boxes = await page.$$eval('input.area-toggle', list => list.map(box => box.dataset.area));
      const wanted = [...boxes.map(area => [`input.area-toggle[data-area="${area}"]`, areas.includes(area)]),
                      ['#other-projects', otherProjects], ['#between-areas', between]];
      for (const [selector, checked] of wanted.sort(([, a], [, b]) => b - a)) await setBox(page, selector, checked);
      const state = await waitForState(page, layers, state => [...state.areas].sort().join() === areas.join() &&
                                                              state.otherProjects === otherProjects);
      assert.equal(await page.$eval('#between-areas', box => box.checked), between, layers);
      assert.ok(state.allLinks && state.minLqi === 1, layers);
      assert.equal(passing(links, 1), links.length, `${layers}: the links named are answered pairs`);
      assert.equal(state.visibleLinks, links.length, `${layers}: ${links}`);
    }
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

describe('pages of other sites and the slider\'s start value', () => {
  // Each case's page answers for its own errors and is closed after it.
  async function check(what, args, fragment, body) {
    const {page, problems, state} = await openWritten(args, fragment);
    try {
      await body(page, state);
      assert.deepEqual(problems, [], `${what}: console errors or script errors on the page`);
      assert.deepEqual((await mapState(page)).errors, [], `${what}: errors the page caught`);
    } finally {
      await page.close();
    }
  }

  test('an empty project and anchors without positions are drawn without error, anchors apart', async () => {
    const empty = path.join(folder, 'empty.json');
    await writeFile(empty, '{"anchors": []}\n');
    const neighbors = path.join(folder, 'neighbors.json');
    const uids = new Set(answer.anchors.flatMap(anchor => [anchor.uid, ...anchor.neighbors.map(n => n.uid)]));
    const cases = [
      {what: 'an empty project', args: ['--neighbors', empty, '--db', path.join(folder, 'svel.db'), '--project', 'empty'],
       anchors: 0, links: 0},
      {what: 'every anchor at 0,0,0', anchors: uids.size, links: measured.size,
       args: ['--neighbors', neighbors, '--db', path.join(folder, 'unplaced.db'), '--project', 'north']},
      {what: 'no position known', args: ['--neighbors', neighbors, '--project', 'north'], anchors: uids.size,
       links: measured.size},
    ];
    assert.equal(uids.size, 11);
    for (const {what, args, anchors, links} of cases) {
      await check(what, args, '', async (page, state) => {
        assert.equal(state.project, args[args.indexOf('--project') + 1], what);
        assert.equal(state.anchors, anchors, what);
        assert.equal(state.links, links, what);
        if (anchors === 0) return;
        // The anchors of a floor are spread where they would stand on each other.
        const shown = answer.anchors.filter(anchor => anchor.area_uid === 'n1').map(anchor => anchor.uid);
        const at = await page.evaluate(list => list.map(uid => window.svelMap.screenPosition(uid)), shown);
        for (let i = 0; i < at.length; ++i)
          for (let j = i + 1; j < at.length; ++j)
            assert.ok(Math.hypot(at[i].x - at[j].x, at[i].y - at[j].y) >= 12,
                      `${what}: ${shown[i]} and ${shown[j]} drawn ${JSON.stringify([at[i], at[j]])}`);
        await clickAnchor(page, 'a');
        await waitForState(page, `${what}: focus on a`, state => state.focus === 'a');
      });
    }
  });

  test('the slider starts at svel-map\'s --min-lqi, or at the address\'s #min-lqi=N', async () => {
    const site = ['--neighbors', path.join(folder, 'neighbors.json'), '--db', path.join(folder, 'svel.db'),
                  '--project', 'north'];
    const cases = [
      {options: ['--min-lqi', '150'], fragment: '', minLqi: 150, drawn: 2},
      {options: [], fragment: '#min-lqi=120', minLqi: 120, drawn: 6},
      {options: ['--min-lqi', '150'], fragment: '#min-lqi=0', minLqi: 0, drawn: 7},
    ];
    for (const {options, fragment, minLqi, drawn} of cases) {
      const what = `${options.join(' ') || 'no option'} ${fragment}`;
      await check(what, [...site, ...options], fragment, async (page, state) => {
        assert.equal(state.minLqi, minLqi, what);
        assert.equal(await page.$eval('#min-lqi', slider => Number(slider.value)), minLqi, what);
        assert.equal(await page.$eval('#min-lqi-value', value => value.textContent), String(minLqi), what);
        assert.equal(state.visibleLinks, drawn, what);
        assert.equal(state.visibleLinks, passing(drawnByDefault, minLqi), what);
      });
    }
  });
});
