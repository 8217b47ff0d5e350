// svel-map --serve end to end: svel-sim plays the site of fixtures/
// live_site.json (project east on two floors, its east-6 silent, project
// west), svel measures it, svel-map serves its pages from svel's REST API
// and database, and Chromium uses them while the data is fetched again
// every second.
import assert from 'node:assert/strict';
import {execFile} from 'node:child_process';
import {rm} from 'node:fs/promises';
import path from 'node:path';
import {after, before, describe, test} from 'node:test';
import {fileURLToPath} from 'node:url';
import {promisify} from 'node:util';

import {buildPath, clickAnchor, launchBrowser, mapState, openPage, waitFor, waitForMap, waitForState, workFolder}
    from './browser.mjs';
import {freePort, startService, waitForOutput} from './processes.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const scenario = path.join(here, 'fixtures/live_site.json');
const svelWithSim = path.resolve(here, '../../../../scripts/lib/svel-with-sim.sh');
// The demo's pace: one request a second, so that pairs have entries within seconds.
const collection = `
    "timeout_between_requests": 1,
    "timeout_between_parameter_requests": 10,
    "number_of_anchors_in_request": 40,
    "data_expiration_timeout": 3600,
    "history_size": 20,
    "maximum_distance": 15`;

// svel's configuration as every script of the tree writes it.
async function writeSvelConfig(work, contextPort, restPort) {
  await promisify(execFile)('bash', ['-c', '. "$1"; shift; write_svel_config "$@"', 'bash', svelWithSim, work,
                                     String(contextPort), String(restPort), collection]);
}

// svel's own history of each pair of anchor: per partner the number of
// entries and of those unanswered.
async function svelHistories(restPort, project, anchor) {
  const response = await fetch(
      `http://127.0.0.1:${restPort}/api/anchors/neighbors/history?anchor_uid=${encodeURIComponent(anchor)}`,
      {headers: {'X-User-Project': project}, signal: AbortSignal.timeout(5000)});
  if (!response.ok) throw new Error(`svel's history of ${anchor}: ${response.status} ${await response.text()}`);
  const {neighbors} = await response.json();
  return Object.fromEntries(neighbors.map(partner => [partner.uid, {
    entries: partner.history.length,
    unanswered: partner.history.filter(entry => entry.lqi === null).length,
  }]));
}

async function svelAnswers(restPort, project) {
  try {
    const response = await fetch(`http://127.0.0.1:${restPort}/api/svel/state`,
                                 {headers: {'X-User-Project': project}, signal: AbortSignal.timeout(2000)});
    return response.ok;
  } catch {
    return false;
  }
}

describe('svel-map --serve with svel and svel-sim', () => {
  let work, browser, page, problems, base, restPort;
  const services = [];
  // A start or a test that fails keeps the logs of svel, svel-sim and svel-map.
  let failed = true;
  const step = (name, body) => test(name, async () => {
    try {
      await body();
    } catch (error) {
      failed = true;
      throw error;
    }
  });
  const alive = () => {
    for (const service of services)
      if (service.ended()) throw new Error(`${service.name} ${service.ended()}:\n${service.output().slice(-3000)}`);
  };

  before(async () => {
    work = await workFolder('live');
    const contextPort = await freePort();
    restPort = await freePort();
    await writeSvelConfig(work, contextPort, restPort);
    services.push(startService('svel-sim', buildPath('SVEL_SIM_BINARY'), [
      '--scenario', scenario, '--context-port', String(contextPort), '--publisher', `ipc://${work}/notifications`,
      '--gateway', `ipc://${work}/gateway`,
    ], path.join(work, 'sim.log')));
    services.push(startService('svel', buildPath('SVEL_BINARY'), ['-c', path.join(work, 'svel.json')],
                               path.join(work, 'svel.log')));
    await waitFor('svel answering for east and west', async () => {
      alive();
      return await svelAnswers(restPort, 'east') && await svelAnswers(restPort, 'west');
    }, {timeoutMs: 60000, intervalMs: 200});

    // Port 0: svel-map takes a free one and says which.
    const map = startService('svel-map', buildPath('SVEL_MAP_BINARY'), [
      '--serve', '127.0.0.1:0', '--url', `http://127.0.0.1:${restPort}`, '--db', path.join(work, 'svel.db'),
      '--refresh', '1',
    ], path.join(work, 'map.log'));
    services.push(map);
    base = (await waitForOutput(map, /^svel-map: serving (http:\/\/127\.0\.0\.1:[0-9]+)\//m))[1];
    browser = await launchBrowser();
    ({page, problems} = await openPage(browser.browser, `${base}/`));
    failed = false;
  });

  after(async () => {
    await browser?.close();
    for (const service of services.reverse()) await service.stop();
    if (failed) console.log(`the logs of svel, svel-sim and svel-map: ${work}`);
    else if (work) await rm(work, {recursive: true, force: true});
  });

  step('the index lists every project with svel\'s state of it, and links to its page', async () => {
    // The index reloads itself every second: a read during a reload is read again.
    const rows = await waitFor('the index listing east and west with their anchors', async () => {
      const listed = await page.$$eval('tr[data-project]', list => list.map(row => ({
        project: row.dataset.project,
        link: row.querySelector('a')?.getAttribute('href'),
        anchors: row.querySelector('.anchors')?.textContent ?? null,
        error: row.querySelector('.error')?.textContent ?? null,
      }))).catch(() => null);
      return listed?.length === 2 && listed.every(row => row.anchors !== null) ? listed : null;
    }, {timeoutMs: 20000});
    assert.deepEqual(rows, [
      {project: 'east', link: '/projects/east', anchors: '8', error: null},
      {project: 'west', link: '/projects/west', anchors: '3', error: null},
    ]);

    const [navigation] = await Promise.all([page.waitForNavigation({waitUntil: 'load'}),
                                            page.click('tr[data-project="east"] a')]);
    assert.equal(navigation.status(), 200);
    assert.equal(new URL(page.url()).pathname, '/projects/east');
    const opened = await waitForMap(page, problems, {timeoutMs: 20000});
    assert.equal(opened.project, 'east');
    assert.equal(opened.anchors, 8);
    assert.deepEqual(problems, []);
  });

  step('a refresh keeps the view, the focus, the slider and the layers; the panel loads svel\'s histories', async () => {
    await waitForState(page, 'links measured', state => state.links > 0, {timeoutMs: 60000});
    await clickAnchor(page, 'east-1');
    const focused = await waitForState(page, 'focus on east-1', state => state.focus === 'east-1');
    const where = await page.evaluate(() => window.svelMap.screenPosition('east-2'));
    await page.mouse.move(where.x, where.y);
    await page.mouse.wheel({deltaY: -250});
    const track = await (await page.$('#min-lqi')).boundingBox();
    await page.mouse.click(track.x + track.width * 0.2, track.y + track.height / 2);
    await page.click('#all-links');
    await page.click('input.area-toggle[data-area="east-floor2"]');
    const set = await waitForState(page, 'zoom, slider and layers set',
                                   state => state.view.scale > focused.view.scale && state.minLqi > 0 && state.allLinks &&
                                            state.areas.includes('east-floor2'));
    assert.deepEqual(set.areas, ['east-floor1', 'east-floor2']);

    const refreshed = await waitForState(page, 'two more refreshes', state => state.refreshes >= set.refreshes + 2,
                                         {timeoutMs: 15000});
    alive();
    for (const kept of ['view', 'focus', 'focusLink', 'minLqi', 'allLinks', 'otherProjects', 'areas'])
      assert.deepEqual(refreshed[kept], set[kept], `${kept} after ${refreshed.refreshes - set.refreshes} refreshes`);
    assert.equal(await page.$eval('#panel h2', title => title.textContent), 'east-1');

    // Each chart of east-1's pairs against svel's own history of that pair,
    // read before and after the panel: svel adds entries as it measures and
    // the page fetches them again with each refresh, so the two agree once
    // nothing changed in between; some pair with a second entry, so that a
    // chart of the last entry only shows. The silent east-6 never answers.
    let seen;
    const charts = await waitFor('the panel\'s histories as svel has them, a second entry, east-6 unanswered', async () => {
      const before = await svelHistories(restPort, 'east', 'east-1');
      const shown = await page.$$eval('#panel .partner', rows => rows.map(row => {
        const chart = row.querySelector('.history');
        return {uid: row.dataset.uid, entries: chart?.getAttribute('data-entries') ?? null,
                unanswered: chart?.getAttribute('data-unanswered') ?? null};
      }));
      const after = await svelHistories(restPort, 'east', 'east-1');
      seen = {shown, before, after};
      const agree = shown.length > 0 && shown.every(({uid, entries, unanswered}) =>
          entries !== null && before[uid] && JSON.stringify(before[uid]) === JSON.stringify(after[uid]) &&
          Number(entries) === before[uid].entries && Number(unanswered) === before[uid].unanswered);
      const silent = shown.find(chart => chart.uid === 'east-6');
      const second = shown.some(chart => Number(chart.entries) >= 2);
      return agree && second && Number(silent?.unanswered) > 0 ? {shown, svel: after} : null;
    }, {timeoutMs: 60000, intervalMs: 100, describe: () => seen});
    const silent = charts.shown.find(chart => chart.uid === 'east-6');
    assert.equal(silent.unanswered, silent.entries, 'east-6 answered no request');
    assert.ok(charts.shown.some(chart => chart.uid !== 'east-6' && Number(chart.entries) > Number(chart.unanswered)),
              JSON.stringify(charts.shown));
    assert.deepEqual(problems, [], 'console errors or script errors on the page');
    assert.deepEqual((await mapState(page)).errors, []);
  });
});
