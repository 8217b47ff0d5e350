// svel's network map: the links of one project drawn on a canvas, a panel
// for the anchor in focus with its pairs' histories, and the health findings.
// The data comes inside the page (#map-data) or, on a live page, from the
// addresses in #map-sources, fetched again every few seconds; what the reader
// has set (zoom, focus, slider, layers) survives every new load.
(function () {
  'use strict';

  var STRONGEST = 3;         // links per anchor drawn by default
  var ANCHOR_RADIUS = 5;     // screen pixels
  var PICK_RADIUS = 11;      // screen pixels around an anchor that still pick it
  var LIST_LIMIT = 50;       // findings listed before "show all"
  var DIM = 0.12;            // opacity of what is not in focus

  var canvas = document.getElementById('map');
  var context = canvas.getContext('2d');
  var tooltip = document.getElementById('tooltip');
  var status = document.getElementById('status');
  var slider = document.getElementById('min-lqi');
  var sliderValue = document.getElementById('min-lqi-value');
  var allLinks = document.getElementById('all-links');
  var otherProjects = document.getElementById('other-projects');
  var between = document.getElementById('between-areas');
  var panel = document.getElementById('panel');
  var health = document.getElementById('health');

  var data = null;           // the last data loaded
  var anchorIndex = {};      // uid -> index into data.anchors
  var linksOf = [];          // per anchor: indexes of its links
  var strongest = [];        // per link: among the strongest of one of its anchors
  var strongestLayers = null; // the floors and switches strongest was chosen for
  var spacing = 1;           // typical distance of an anchor to its nearest one, in drawing units
  var visible = [];          // indexes of the links drawn when nothing is in focus
  var shownAreas = null;     // area uid -> shown; null until the first data
  var view = null;           // {scale, x, y}: screen = drawing * scale + (x, y)
  var focus = null;          // uid of the anchor in focus
  var focusLink = null;      // [uid, uid]: a pair selected by a finding
  var histories = {};        // anchor uid -> history data, or 'loading' / 'failed'
  var shownHistories = {};   // anchor uid -> the last history data drawn, until newer arrives
  var openedFindings = null; // kinds of findings whose list the reader opened or closed
  var refreshes = 0;
  var errors = [];
  var sources = null;

  window.addEventListener('error', function (event) { errors.push(String(event.message)); });
  window.addEventListener('unhandledrejection', function (event) { errors.push(String(event.reason)); });

  function element(tag, attributes, text) {
    var made = document.createElement(tag);
    Object.keys(attributes || {}).forEach(function (name) { made.setAttribute(name, attributes[name]); });
    if (text !== undefined) made.textContent = text;
    return made;
  }

  function band(lqi) {
    var found = data.bands[0];
    data.bands.forEach(function (b) { if (lqi >= b.from) found = b; });
    return found;
  }
  function colourOf(link) { return link[2] === null ? data.no_lqi_colour : band(link[2]).colour; }

  function ageText(seconds) {
    seconds = Math.max(0, Math.floor(seconds));
    if (seconds < 120) return seconds + ' s';
    if (seconds < 7200) return Math.floor(seconds / 60) + ' min';
    if (seconds < 172800) return Math.floor(seconds / 3600) + ' h';
    return Math.floor(seconds / 86400) + ' d';
  }
  // Age now of a link's value: its age when the data was made plus the time since.
  function ageOf(link) {
    return link[3] === null || !data.now_ms ? null : link[3] + Math.max(0, Date.now() - data.now_ms) / 1000;
  }

  // ---- data ----------------------------------------------------------------

  function index(newData) {
    data = newData;
    anchorIndex = {};
    data.anchors.forEach(function (anchor, i) { anchorIndex[anchor.uid] = i; });
    strongestLayers = null;
    linksOf = data.anchors.map(function () { return []; });
    data.links.forEach(function (link, i) { linksOf[link[0]].push(i); linksOf[link[1]].push(i); });
    spacing = typicalSpacing();
    // At first the project's first floor: partners of other projects have floors of their own.
    var own = data.anchors.filter(function (anchor) { return anchor.listed; });
    var first = own.length ? own[0].area : 0;
    var areas = {};
    data.areas.forEach(function (area, i) {
      areas[area] = shownAreas && area in shownAreas ? shownAreas[area] : i === first;
    });
    shownAreas = areas;
    if (focus !== null && !(focus in anchorIndex)) { focus = null; focusLink = null; }
    histories = {};
  }

  // Median distance to the nearest anchor, over a sample: labels are drawn
  // once the zoom leaves room for them.
  function typicalSpacing() {
    var anchors = data.anchors, step = Math.max(1, Math.floor(anchors.length / 200)), nearest = [];
    for (var i = 0; i < anchors.length; i += step) {
      var best = Infinity;
      for (var j = 0; j < anchors.length; j++) {
        if (j === i) continue;
        var d = Math.hypot(anchors[i].x - anchors[j].x, anchors[i].y - anchors[j].y);
        if (d > 0 && d < best) best = d;
      }
      if (best < Infinity) nearest.push(best);
    }
    nearest.sort(function (a, b) { return a - b; });
    return nearest.length ? nearest[Math.floor(nearest.length / 2)] : 100;
  }

  function areaShown(anchor) { return shownAreas[data.areas[anchor.area]] === true; }

  function linkPassesLayers(link) {
    var a = data.anchors[link[0]], b = data.anchors[link[1]];
    if (!otherProjects.checked && (!a.listed || !b.listed)) return false;
    if (!areaShown(a) || !areaShown(b)) return false;
    return a.area === b.area || between.checked;
  }
  function linkPassesSlider(link) {
    var threshold = Number(slider.value);
    return link[2] === null ? threshold === 0 : link[2] >= threshold;
  }

  // Each anchor's strongest links among those of the floors shown: a floor
  // drawn alone shows its own links, not the ones to the anchor above.
  function chooseStrongest() {
    strongest = data.links.map(function () { return false; });
    linksOf.forEach(function (own) {
      own.filter(function (i) { return data.links[i][2] !== null && linkPassesLayers(data.links[i]); })
        .sort(function (a, b) { return data.links[b][2] - data.links[a][2]; })
        .slice(0, STRONGEST)
        .forEach(function (i) { strongest[i] = true; });
    });
  }

  function filter() {
    sliderValue.textContent = slider.value;
    if (!data) return;
    // The slider moves often and changes nothing of which links are strongest.
    var layers = JSON.stringify([shownAreas, otherProjects.checked, between.checked]);
    if (layers !== strongestLayers) {
      chooseStrongest();
      strongestLayers = layers;
    }
    visible = [];
    data.links.forEach(function (link, i) {
      if ((allLinks.checked || strongest[i]) && linkPassesSlider(link) && linkPassesLayers(link)) visible.push(i);
    });
    summary();
    draw();
  }

  function summary() {
    var listed = 0, battery = 0, unanswered = 0;
    data.anchors.forEach(function (anchor) {
      if (anchor.listed) listed++;
      if (anchor.battery) battery++;
    });
    data.links.forEach(function (link) { if (link[2] === null) unanswered++; });
    var text = listed + ' anchors (' + battery + ' on battery)';
    if (listed < data.anchors.length) text += ' and ' + (data.anchors.length - listed) + ' of other projects';
    text += ', ' + data.links.length + ' measured pairs (' + unanswered + ' without an answer); ' + visible.length +
        ' links drawn' + (allLinks.checked ? '' : ', each anchor\'s ' + STRONGEST + ' strongest') +
        '. Drag to pan, wheel to zoom, click an anchor for its links.';
    document.getElementById('summary').textContent = text;
  }

  // ---- view and drawing ----------------------------------------------------

  // The project's own anchors fill the canvas; other projects' may stand far away.
  function fit() {
    var own = data.anchors.filter(function (anchor) { return anchor.listed; });
    if (!own.length) own = data.anchors;
    var left = 0, top = 0, right = data.width, bottom = data.height;
    if (own.length) {
      left = top = Infinity;
      right = bottom = -Infinity;
      own.forEach(function (a) {
        left = Math.min(left, a.x);
        right = Math.max(right, a.x);
        top = Math.min(top, a.y);
        bottom = Math.max(bottom, a.y);
      });
    }
    // Room at the edges for the labels.
    var width = canvas.clientWidth, height = canvas.clientHeight, edge = 40;
    var scale = Math.max(1e-3, Math.min((width - 2 * edge) / Math.max(right - left, 1),
        (height - 2 * edge) / Math.max(bottom - top, 1)));
    view = {scale: scale, x: (width - (right + left) * scale) / 2, y: (height - (bottom + top) * scale) / 2};
  }

  function toScreen(anchor) { return {x: anchor.x * view.scale + view.x, y: anchor.y * view.scale + view.y}; }

  function resize() {
    var ratio = window.devicePixelRatio || 1;
    canvas.width = Math.round(canvas.clientWidth * ratio);
    canvas.height = Math.round(canvas.clientHeight * ratio);
  }

  // Links of one colour go in one path: thousands of strokes cost one.
  function strokeLinks(indexes, width, alpha) {
    var groups = {};
    indexes.forEach(function (i) {
      var link = data.links[i], key = colourOf(link) + (link[2] === null ? ' dashed' : '');
      (groups[key] = groups[key] || []).push(link);
    });
    context.globalAlpha = alpha;
    context.lineWidth = width;
    Object.keys(groups).forEach(function (key) {
      context.strokeStyle = key.split(' ')[0];
      context.setLineDash(key.indexOf(' dashed') > 0 ? [7, 5] : []);
      context.beginPath();
      groups[key].forEach(function (link) {
        var p = toScreen(data.anchors[link[0]]), q = toScreen(data.anchors[link[1]]);
        // A slight bend: links along one row of anchors would lie on each other.
        var cx = (p.x + q.x) / 2 - (q.y - p.y) * 0.1, cy = (p.y + q.y) / 2 + (q.x - p.x) * 0.1;
        context.moveTo(p.x, p.y);
        context.quadraticCurveTo(cx, cy, q.x, q.y);
      });
      context.stroke();
    });
    context.setLineDash([]);
    context.globalAlpha = 1;
  }

  function focusLinks() {
    if (focus === null) return [];
    return linksOf[anchorIndex[focus]].filter(function (i) { return data.links[i][2] === null || linkPassesSlider(data.links[i]); });
  }

  function partnerIndexes() {
    var partners = {};
    focusLinks().forEach(function (i) {
      var link = data.links[i];
      partners[link[0]] = true;
      partners[link[1]] = true;
    });
    return partners;
  }

  function draw() {
    if (!data || !view) return;
    // The canvas changes size with the text above it, not only with the window.
    var ratio = window.devicePixelRatio || 1;
    if (canvas.width !== Math.round(canvas.clientWidth * ratio) || canvas.height !== Math.round(canvas.clientHeight * ratio))
      resize();
    context.setTransform(1, 0, 0, 1, 0, 0);
    context.clearRect(0, 0, canvas.width, canvas.height);
    context.setTransform(ratio, 0, 0, ratio, 0, 0);
    // Lines and circles grow with the zoom up to their full size, so that a
    // whole floor of a large site still shows its links between the anchors.
    var room = view.scale * spacing;
    var width = Math.max(1.5, Math.min(3, 1.2 * Math.sqrt(room / 20)));
    var radius = Math.max(2.5, Math.min(ANCHOR_RADIUS, room * 0.18));
    var partners = partnerIndexes();
    strokeLinks(visible, width, focus === null ? 0.85 : DIM);
    if (focus !== null) strokeLinks(focusLinks(), width + 1.5, 1);
    if (focusLink) {
      var a = data.anchors[anchorIndex[focusLink[0]]], b = data.anchors[anchorIndex[focusLink[1]]];
      if (a && b) {
        var p = toScreen(a), q = toScreen(b);
        context.lineWidth = width + 7;
        context.strokeStyle = 'rgba(30, 30, 30, .35)';
        context.beginPath();
        context.moveTo(p.x, p.y);
        context.lineTo(q.x, q.y);
        context.stroke();
      }
    }
    var labels = view.scale * spacing > 44;
    context.font = 'bold 12px sans-serif';
    context.lineJoin = 'round';
    // The anchor in focus last, its partners before it and the rest first:
    // floors overlay each other, and what is in focus stays on top.
    var order = data.anchors.map(function (anchor, i) { return i; });
    if (focus !== null) {
      var rank = function (i) { return data.anchors[i].uid === focus ? 2 : partners[i] ? 1 : 0; };
      order.sort(function (a, b) { return rank(a) - rank(b) || a - b; });
    }
    order.forEach(function (i) {
      var anchor = data.anchors[i];
      var inFocus = focus !== null && (partners[i] || anchor.uid === focus);
      if (!inFocus && (!areaShown(anchor) || (!anchor.listed && !otherProjects.checked))) return;
      var p = toScreen(anchor);
      context.globalAlpha = focus === null || inFocus ? 1 : 0.3;
      context.beginPath();
      context.arc(p.x, p.y, anchor.uid === focus ? radius + 3 : inFocus ? Math.max(radius, 4) : radius, 0, 2 * Math.PI);
      context.fillStyle = !anchor.listed ? '#ffffff' : anchor.battery ? '#f5b400' : '#2b3a55';
      context.fill();
      context.lineWidth = radius < 4 ? 0.5 : anchor.battery || !anchor.listed ? 2 : 1;
      context.strokeStyle = !anchor.listed ? '#777' : anchor.battery ? '#7a4f00' : '#fff';
      if (anchor.uid === focus) { context.lineWidth = 3; context.strokeStyle = '#e8590c'; }
      context.stroke();
      if (labels || inFocus) {
        context.lineWidth = 4;
        context.strokeStyle = '#fafafa';
        context.strokeText(String(anchor.node_id), p.x + 7, p.y - 7);
        context.fillStyle = '#111';
        context.fillText(String(anchor.node_id), p.x + 7, p.y - 7);
      }
    });
    context.globalAlpha = 1;
  }

  function anchorAt(x, y) {
    var best = null, bestDistance = PICK_RADIUS;
    var partners = partnerIndexes();
    data.anchors.forEach(function (anchor, i) {
      var shown = (areaShown(anchor) && (anchor.listed || otherProjects.checked)) ||
          (focus !== null && (partners[i] || anchor.uid === focus));
      if (!shown) return;
      var p = toScreen(anchor), d = Math.hypot(p.x - x, p.y - y);
      if (d <= bestDistance) { best = anchor; bestDistance = d; }
    });
    return best;
  }

  // ---- focus panel -----------------------------------------------------------

  function select(uid, pair) {
    focus = uid;
    focusLink = pair || null;
    renderPanel();
    draw();
  }

  function clearFocus() { select(null); }

  // Keeps an anchor that a finding selected on the screen, at the same zoom.
  function bringIntoView(uid) {
    var p = toScreen(data.anchors[anchorIndex[uid]]);
    var width = canvas.clientWidth, height = canvas.clientHeight;
    if (p.x < 40 || p.y < 40 || p.x > width - 40 || p.y > height - 40) {
      view.x += width / 2 - p.x;
      view.y += height / 2 - p.y;
    }
  }

  function partnerRows() {
    var own = anchorIndex[focus];
    return linksOf[own].map(function (i) {
      var link = data.links[i];
      return {anchor: data.anchors[link[0] === own ? link[1] : link[0]], link: link};
    }).sort(function (a, b) {
      var x = a.link[2] === null ? -1 : a.link[2], y = b.link[2] === null ? -1 : b.link[2];
      return y - x || (a.anchor.uid < b.anchor.uid ? -1 : 1);
    });
  }

  function metres(millimetres) { return (millimetres / 1000).toFixed(1); }

  function renderPanel() {
    panel.textContent = '';
    if (focus === null) { panel.hidden = true; return; }
    panel.hidden = false;
    var anchor = data.anchors[anchorIndex[focus]];
    var close = element('button', {'class': 'link', style: 'float:right', title: 'Escape'}, 'close');
    close.addEventListener('click', clearFocus);
    panel.appendChild(close);
    panel.appendChild(element('h2', {}, anchor.uid));
    var facts = 'node ' + anchor.node_id + ', MAC ' + anchor.mac + ', area ' + (data.areas[anchor.area] || '?');
    facts += anchor.position ? ', x ' + metres(anchor.position[0]) + ' m, y ' + metres(anchor.position[1]) + ' m, z ' +
        metres(anchor.position[2]) + ' m' : ', no position known';
    if (anchor.battery) facts += ', on battery';
    if (!anchor.listed) facts += ', of another project';
    panel.appendChild(element('div', {'class': 'facts'}, facts));
    var rows = partnerRows();
    panel.appendChild(element('div', {}, rows.length + ' partners, strongest adjusted LQI first' +
        (sources ? '; history of each pair, oldest left (red marks: requests not answered)' : '')));
    if (!sources) panel.appendChild(element('div', {'class': 'note'}, 'Histories are shown when svel-map --serve serves this map.'));
    var table = element('table', {'class': 'partners'});
    rows.forEach(function (row) {
      var tr = element('tr', {'class': 'partner', 'data-uid': row.anchor.uid});
      if (focusLink && focusLink.indexOf(row.anchor.uid) >= 0) tr.classList.add('selected');
      var name = element('td');
      var button = element('button', {'class': 'link', title: 'focus on it'}, row.anchor.uid);
      button.addEventListener('click', function () { select(row.anchor.uid); });
      name.appendChild(button);
      name.appendChild(element('div', {'class': 'note'}, 'node ' + row.anchor.node_id));
      tr.appendChild(name);
      var lqi = element('td', {'class': 'lqi'});
      var value = element('b', {}, row.link[2] === null ? '–' : String(row.link[2]));
      value.style.color = colourOf(row.link);
      lqi.appendChild(value);
      lqi.appendChild(document.createTextNode(' ' + (row.link[2] === null ? 'no answer' : band(row.link[2]).name)));
      tr.appendChild(lqi);
      var age = ageOf(row.link);
      tr.appendChild(element('td', {'class': 'age'}, age === null ? 'never' : ageText(age) + ' ago'));
      var chart = element('td');
      if (sources) chart.appendChild(element('canvas', {'class': 'history', width: 150, height: 40}));
      tr.appendChild(chart);
      table.appendChild(tr);
    });
    panel.appendChild(table);
    if (focusLink) {
      var selected = table.querySelector('tr.selected');
      if (selected) selected.scrollIntoView({block: 'nearest'});
    }
    loadHistories(focus);
  }

  function loadHistories(uid) {
    // The charts drawn before a reload stay until the new histories arrive.
    drawHistories(uid);
    if (!sources || histories[uid]) return;
    histories[uid] = 'loading';
    fetch(sources.history_url + encodeURIComponent(uid), {cache: 'no-store'})
      .then(function (response) {
        if (!response.ok) throw new Error('history of ' + uid + ': ' + response.status);
        return response.json();
      })
      .then(function (answer) { histories[uid] = answer; drawHistories(uid); })
      .catch(function (error) { histories[uid] = 'failed'; showStatus(String(error.message || error), true); });
  }

  // LQI over time, 0 at the bottom and 255 at the top; unanswered requests as
  // red marks at the bottom, where they are seen first.
  function drawHistories(uid) {
    var answer = typeof histories[uid] === 'object' ? histories[uid] : shownHistories[uid];
    if (uid !== focus || !answer) return;
    shownHistories = {};
    shownHistories[uid] = answer;
    Array.prototype.forEach.call(panel.querySelectorAll('tr.partner'), function (row) {
      var chart = row.querySelector('canvas.history');
      if (!chart) return;
      var entries = answer.partners[row.getAttribute('data-uid')] || [];
      var unanswered = entries.filter(function (entry) { return entry[1] === null; }).length;
      chart.setAttribute('data-entries', entries.length);
      chart.setAttribute('data-unanswered', unanswered);
      var lqis = entries.filter(function (entry) { return entry[1] !== null; }).map(function (entry) { return entry[1]; });
      var low = Math.min.apply(null, lqis.concat([255])), high = Math.max.apply(null, lqis.concat([0]));
      chart.title = entries.length + ' entries, ' + unanswered + ' unanswered' +
          (lqis.length ? ', LQI ' + low + '–' + high : '');
      var c = chart.getContext('2d'), w = chart.width, h = chart.height;
      c.clearRect(0, 0, w, h);
      c.fillStyle = '#f6f6f6';
      c.fillRect(0, 0, w, h);
      if (!entries.length) return;
      var first = entries[0][0], last = entries[entries.length - 1][0], span = Math.max(last - first, 1);
      var x = function (entry, k) {
        return 3 + (w - 6) * (last > first ? (entry[0] - first) / span : (k + 0.5) / entries.length);
      };
      // The pair's own range, at least 40 wide: a fall of 20 must show.
      var middle = (low + high) / 2, half = Math.max(20, (high - low) / 2 + 5);
      low = Math.max(0, middle - half);
      high = Math.min(255, low + 2 * half);
      var y = function (lqi) { return h - 10 - (h - 14) * (lqi - low) / Math.max(high - low, 1); };
      var weak = data.health ? data.health.thresholds.weak_lqi : data.bands[1].from;
      if (weak > low && weak < high) {
        c.strokeStyle = '#f3b0aa';
        c.lineWidth = 1;
        c.beginPath();
        c.moveTo(0, y(weak));
        c.lineTo(w, y(weak));
        c.stroke();
      }
      c.strokeStyle = '#2b3a55';
      c.lineWidth = 1.5;
      c.beginPath();
      var started = false;
      entries.forEach(function (entry, k) {
        if (entry[1] === null) return;
        if (started) c.lineTo(x(entry, k), y(entry[1])); else c.moveTo(x(entry, k), y(entry[1]));
        started = true;
      });
      c.stroke();
      entries.forEach(function (entry, k) {
        if (entry[1] === null) {
          c.fillStyle = '#d73027';
          c.fillRect(x(entry, k) - 1.5, h - 9, 3, 9);
        } else {
          c.fillStyle = band(entry[1]).colour;
          c.fillRect(x(entry, k) - 1.5, y(entry[1]) - 1.5, 3, 3);
        }
      });
    });
  }

  // ---- health ------------------------------------------------------------------

  function renderHealth() {
    health.textContent = '';
    health.appendChild(element('h2', {}, 'Health'));
    if (!data.health) {
      health.appendChild(element('div', {'class': 'note'}, 'A page written by svel-map has the health report when ' +
          'svel\'s database is given (--db); a served page always has it.'));
      return;
    }
    var report = data.health.projects[0], findings = report.findings, t = data.health.thresholds;
    health.appendChild(element('div', {'class': report.finding_count ? '' : 'none'}, report.finding_count
        ? report.finding_count + (report.finding_count === 1 ? ' finding' : ' findings') + ' (weak below LQI ' + t.weak_lqi + ', falling by ' + t.fall_lqi + ' or more)'
        : 'No finding: every anchor answers, no link is weak or falling.'));
    var pair = function (f) { return [f.anchor_1, f.anchor_2]; };
    var kinds = [
      {kind: 'silent', title: 'Silent anchors', list: findings.silent_anchors, anchor: function (f) { return [f.anchor]; },
        text: function (f) { return f.anchor + ': ' + f.requests + ' requests on ' + f.measured_pairs + ' pairs, none answered'; }},
      {kind: 'isolated', title: 'Isolated anchors', list: findings.isolated_anchors, anchor: function (f) { return [f.anchor]; },
        text: function (f) { return f.anchor + ': best ' + (f.best_neighbor ? f.best_neighbor + ' LQI ' + f.best_lqi : 'none'); }},
      {kind: 'weak', title: 'Weak links', list: findings.weak_links, anchor: pair,
        text: function (f) { return f.anchor_1 + ' – ' + f.anchor_2 + ': ' + (f.lqi === null ? 'no answer' : 'LQI ' + f.lqi) +
            ' (' + f.answered + '/' + f.requests + ' answered)'; }},
      {kind: 'falling', title: 'Falling links', list: findings.falling_links, anchor: pair,
        text: function (f) { return f.anchor_1 + ' – ' + f.anchor_2 + ': ' + f.oldest_average.toFixed(1) + ' → ' + f.newest_average.toFixed(1); }},
      {kind: 'never', title: 'Pairs never measured', list: findings.never_measured_pairs, anchor: pair,
        text: function (f) { return f.anchor_1 + ' – ' + f.anchor_2; }}
    ];
    kinds.forEach(function (kind) {
      if (!kind.list || !kind.list.length) return;
      var details = element('details', {'data-kind': kind.kind});
      // Open as the reader left it across reloads; at first the short lists.
      details.open = openedFindings && kind.kind in openedFindings ? openedFindings[kind.kind]
          : kind.list.length <= LIST_LIMIT || kind.kind === 'silent';
      details.addEventListener('toggle', function () {
        openedFindings = openedFindings || {};
        openedFindings[kind.kind] = details.open;
      });
      details.appendChild(element('summary', {}, kind.title + ' (' + kind.list.length + ')'));
      var list = element('ul');
      var add = function (from, to) {
        kind.list.slice(from, to).forEach(function (finding) {
          var uids = kind.anchor(finding);
          var button = element('button', {'class': 'link finding', 'data-kind': kind.kind, 'data-anchor': uids[0]},
              kind.text(finding));
          if (uids[1]) button.setAttribute('data-partner', uids[1]);
          button.addEventListener('click', function () {
            if (!(uids[0] in anchorIndex)) return;
            bringIntoView(uids[0]);
            select(uids[0], uids[1] ? uids : null);
          });
          var item = element('li');
          item.appendChild(button);
          list.appendChild(item);
        });
      };
      add(0, LIST_LIMIT);
      if (kind.list.length > LIST_LIMIT) {
        var more = element('button', {'class': 'link'}, 'show all ' + kind.list.length);
        more.addEventListener('click', function () { more.remove(); add(LIST_LIMIT, kind.list.length); });
        details.appendChild(list);
        details.appendChild(more);
      } else {
        details.appendChild(list);
      }
      health.appendChild(details);
    });
  }

  // ---- controls ------------------------------------------------------------------

  function renderAreas() {
    var box = document.getElementById('areas');
    box.textContent = 'Floors:';
    data.areas.forEach(function (area) {
      var label = element('label');
      var input = element('input', {type: 'checkbox', 'class': 'area-toggle', 'data-area': area});
      input.checked = shownAreas[area];
      input.addEventListener('change', function () { shownAreas[area] = input.checked; filter(); });
      label.appendChild(input);
      label.appendChild(document.createTextNode(' ' + (area || '(area unknown)')));
      box.appendChild(document.createTextNode(' '));
      box.appendChild(label);
    });
  }

  function renderLegend() {
    var legend = document.getElementById('legend');
    legend.textContent = 'LQI:';
    data.bands.forEach(function (b, i) {
      var swatch = element('span', {'class': 'swatch'});
      swatch.style.borderColor = b.colour;
      legend.appendChild(swatch);
      legend.appendChild(document.createTextNode(b.name + ' ' + b.from + '–' + (i + 1 < data.bands.length ? data.bands[i + 1].from - 1 : 255)));
    });
    var dashed = element('span', {'class': 'swatch dashed'});
    dashed.style.borderColor = data.no_lqi_colour;
    legend.appendChild(dashed);
    legend.appendChild(document.createTextNode('no answer (slider at 0)'));
    [['#2b3a55', 'mains'], ['#f5b400', 'battery'], ['#ffffff', 'other project']].forEach(function (dot) {
      var d = element('span', {'class': 'dot'});
      d.style.background = dot[0];
      d.style.border = '1px solid #777';
      legend.appendChild(d);
      legend.appendChild(document.createTextNode(dot[1]));
    });
  }

  function showStatus(text, failed) {
    status.textContent = text;
    status.className = failed ? 'failed' : '';
  }

  var drag = null;
  canvas.addEventListener('pointerdown', function (event) {
    if (!view) return;  // a live page before its first data
    drag = {x: event.clientX, y: event.clientY, viewX: view.x, viewY: view.y, moved: false};
    canvas.setPointerCapture(event.pointerId);
  });
  canvas.addEventListener('pointermove', function (event) {
    var box = canvas.getBoundingClientRect();
    if (drag) {
      var dx = event.clientX - drag.x, dy = event.clientY - drag.y;
      if (Math.abs(dx) + Math.abs(dy) > 4) drag.moved = true;
      if (drag.moved) {
        canvas.classList.add('dragging');
        view.x = drag.viewX + dx;
        view.y = drag.viewY + dy;
        tooltip.hidden = true;
        draw();
        return;
      }
    }
    var anchor = data && anchorAt(event.clientX - box.left, event.clientY - box.top);
    if (!anchor) { tooltip.hidden = true; return; }
    var text = anchor.uid + '\nnode ' + anchor.node_id + ', MAC ' + anchor.mac + '\narea ' + (data.areas[anchor.area] || '?') +
        (anchor.battery ? ', on battery' : '') + (anchor.listed ? '' : '\nof another project') + '\n' + linksOf[anchorIndex[anchor.uid]].length + ' pairs';
    tooltip.textContent = text;
    tooltip.style.left = (event.clientX - box.left + 14) + 'px';
    tooltip.style.top = (event.clientY - box.top + 14) + 'px';
    tooltip.hidden = false;
  });
  canvas.addEventListener('pointerup', function (event) {
    var box = canvas.getBoundingClientRect();
    canvas.classList.remove('dragging');
    if (drag && !drag.moved) {
      var anchor = anchorAt(event.clientX - box.left, event.clientY - box.top);
      if (anchor) select(anchor.uid); else clearFocus();
    }
    drag = null;
  });
  canvas.addEventListener('pointerleave', function () { tooltip.hidden = true; });
  canvas.addEventListener('wheel', function (event) {
    event.preventDefault();
    if (!view) return;
    var box = canvas.getBoundingClientRect();
    var x = event.clientX - box.left, y = event.clientY - box.top;
    var factor = Math.exp(-event.deltaY * 0.0015);
    var scale = Math.min(Math.max(view.scale * factor, 1e-4), 1e3);
    view.x = x - (x - view.x) * scale / view.scale;
    view.y = y - (y - view.y) * scale / view.scale;
    view.scale = scale;
    draw();
  }, {passive: false});
  document.addEventListener('keydown', function (event) {
    if (event.key === 'Escape') clearFocus();
  });
  document.getElementById('fit').addEventListener('click', function () {
    if (!data) return;
    fit();
    draw();
  });
  [slider, allLinks, otherProjects, between].forEach(function (input) {
    input.addEventListener(input === slider ? 'input' : 'change', filter);
  });
  new ResizeObserver(function () { draw(); }).observe(canvas);

  // ---- loading -------------------------------------------------------------------

  function show(newData) {
    index(newData);
    if (view === null) {
      slider.value = Math.min(255, Math.max(0, newData.min_lqi || 0));
      var fragment = /min-lqi=(\d+)/.exec(location.hash);
      if (fragment) slider.value = Math.min(255, Number(fragment[1]));
      resize();
      fit();
    }
    renderLegend();
    renderAreas();
    renderHealth();
    renderPanel();
    filter();
    refreshes++;
  }

  function ready() {
    if (window.svelMap.ready) return;
    performance.mark('svel-map-interactive');
    window.svelMap.interactiveMs = performance.now();
    window.svelMap.ready = true;
  }

  function load() {
    return fetch(sources.data_url, {cache: 'no-store'})
      .then(function (response) {
        if (!response.ok) return response.text().then(function (text) { throw new Error(response.status + ' ' + text); });
        return response.json();
      })
      .then(function (answer) {
        show(answer);
        showStatus('data of ' + new Date().toLocaleTimeString() + ', again every ' + sources.refresh_seconds + ' s', false);
        ready();
      })
      .catch(function (error) {
        showStatus('could not load the data (' + (error.message || error) + '); the map shows the last data loaded', true);
      });
  }

  window.svelMap = {
    ready: false,
    interactiveMs: null,
    state: function () {
      return {
        project: data && data.project,
        anchors: data ? data.anchors.length : 0,
        links: data ? data.links.length : 0,
        visibleLinks: visible.length,
        minLqi: Number(slider.value),
        allLinks: allLinks.checked,
        otherProjects: otherProjects.checked,
        areas: shownAreas ? Object.keys(shownAreas).filter(function (a) { return shownAreas[a]; }) : [],
        focus: focus,
        focusLink: focusLink,
        view: view && {scale: view.scale, x: view.x, y: view.y},
        refreshes: refreshes,
        errors: errors.slice()
      };
    },
    screenPosition: function (uid) {
      var p = toScreen(data.anchors[anchorIndex[uid]]), box = canvas.getBoundingClientRect();
      return {x: p.x + box.left, y: p.y + box.top};
    }
  };

  var embedded = document.getElementById('map-data');
  if (embedded) {
    show(JSON.parse(embedded.textContent));
    ready();
  } else {
    sources = JSON.parse(document.getElementById('map-sources').textContent);
    showStatus('loading…', false);
    load().then(function () {
      setInterval(load, sources.refresh_seconds * 1000);
    });
  }
})();
