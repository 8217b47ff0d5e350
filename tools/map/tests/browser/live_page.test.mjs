// svel-map --serve end to end: svel-sim plays the site of fixtures/
// live_site.json (project east on two floors, project west), svel measures
// it, svel-map serves its pages from svel's REST API and database, and
// Chromium uses them while the data is fetched again every second.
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
  let work, browser, page, problems, base;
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
    const restPort = await freePort();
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

    // Histories of east-1's pairs, as svel's history endpoint has them.
    const charts = await waitFor('a history with entries in the panel', async () => {
      const read = await page.$$eval('#panel .partner .history', list => list.map(chart => ({
        entries: chart.getAttribute('data-entries'),
        unanswered: chart.getAttribute('data-unanswered'),
      })));
      return read.some(chart => Number(chart.entries) > 0) ? read : null;
    }, {timeoutMs: 60000});
    for (const chart of charts.filter(chart => chart.entries !== null))
      assert.ok(Number(chart.unanswered) <= Number(chart.entries), JSON.stringify(chart));
    assert.deepEqual(problems, [], 'console errors or script errors on the page');
    assert.deepEqual((await mapState(page)).errors, []);
  });
});
