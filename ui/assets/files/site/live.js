// Live pages. A page that loads this script follows the tenant's event
// stream (/live); whenever the stream says something may have moved, the
// page fetches itself again and patches the differences in place: the texts,
// attributes and rows that changed, nothing else. The server's HTML is the
// only markup ever put into the page; what an event carries is never shown.
// While the stream is down the page says so and fetches itself on a timer.
// An element marked `data-live-keep` is the page's own and never patched or
// removed: the indicator, and the line that says what a posted form did,
// which the page's address, fetched again, does not draw.
(function () {
  'use strict';

  var MIN_GAP_MS = 250;    // patches start at most this often
  var ANSWERED_MS = 1000;  // an error this long after the last `at`: the stream is down
  var SILENT_MS = 40000;   // no `at` for this long: the stream is down
  var FLASH_MS = 1200;
  var COUNT_MS = 600;

  var script = document.currentScript ||
    document.querySelector('script[src$="/assets/live.js"]');
  if (!script || typeof window.EventSource === 'undefined' || typeof window.fetch === 'undefined') return;

  var secs = parseFloat(script.getAttribute('data-refresh'));
  if (!(secs > 0)) secs = 30;
  var every = Math.max(5, secs) * 1000;
  var streamAt = script.getAttribute('data-stream') || '/live';

  var fresh = Date.now();
  var up = false;
  var lastAt = 0;
  var last = null;           // the cursor: the last event id
  var source = null;
  var silence = null;
  var polling = null;
  var reconnect = null;
  var backoff = 1000;
  var editing = [];          // forms being edited
  var counting = new WeakMap(); // text node -> {to: text, frame: id}
  var indicator = null;

  var patchRunning = false;
  var patchScheduled = null;
  var patchWanted = false;
  var lastPatchStart = 0;

  function reducedMotion() {
    return !!(window.matchMedia && window.matchMedia('(prefers-reduced-motion: reduce)').matches);
  }

  // ---- the indicator ----------------------------------------------------------------

  function agoText(ms) {
    var s = ms / 1000;
    if (s < 60) return Math.round(s) + ' s';
    return Math.round(s / 60) + ' min';
  }

  function repaint() {
    if (!indicator) return;
    var age = Date.now() - fresh;
    var stale = up && age > 2 * every;
    var words = (up ? 'Live · updated ' : 'Reconnecting… · updated ') + agoText(age) + ' ago';
    indicator.title = words;
    indicator.setAttribute('aria-label', words);
    indicator.textContent = (!up || stale) ? words : '';
    indicator.classList.toggle('down', !up);
    indicator.classList.toggle('stale', stale);
  }

  function makeIndicator() {
    indicator = document.createElement('span');
    indicator.className = 'live-ind';
    indicator.setAttribute('role', 'status');
    indicator.setAttribute('data-live-keep', '');
    var end = document.querySelector('.bar-end');
    var host = end || document.body;
    host.insertBefore(indicator, host.firstChild);
    repaint();
    setInterval(repaint, 1000);
  }

  // ---- the stream -------------------------------------------------------------------

  function streamUrl() {
    if (last === null) return streamAt;
    return streamAt + (streamAt.indexOf('?') >= 0 ? '&' : '?') + 'since=' + encodeURIComponent(last);
  }

  function closeStream() {
    if (source) {
      source.close();
      source = null;
    }
  }

  function openStream() {
    closeStream();
    if (reconnect) {
      clearTimeout(reconnect);
      reconnect = null;
    }
    var es = new EventSource(streamUrl(), { withCredentials: true });
    source = es;
    es.addEventListener('at', function (ev) { onAt(es, ev); });
    es.addEventListener('feed', function () { /* news: read by the page fetch, never shown */ });
    es.onerror = function () { onError(es); };
  }

  function restartSilence() {
    if (silence) clearTimeout(silence);
    silence = setTimeout(function () {
      silence = null;
      streamDown();
      if (!document.hidden) openStream();
    }, SILENT_MS);
  }

  function stopPolling() {
    if (polling) {
      clearInterval(polling);
      polling = null;
    }
  }

  function onAt(es, ev) {
    if (es !== source) return;
    if (ev.lastEventId) last = ev.lastEventId;
    up = true;
    backoff = 1000;
    lastAt = Date.now();
    restartSilence();
    stopPolling();
    repaint();
    var data = {};
    try {
      data = JSON.parse(ev.data) || {};
    } catch (e) {
      data = {};
    }
    var why = data && data.why;
    if (why === 'events' || why === 'tick' || why === 'hello') {
      askPatch();
    } else if (why === 'ping') {
      if (Date.now() - fresh >= every) {
        askPatch();
      } else {
        fresh = Date.now();
        repaint();
      }
    }
  }

  function onError(es) {
    if (es !== source) return;
    if (es.readyState === EventSource.CLOSED) {
      source = null;
      streamDown();
      if (reconnect) clearTimeout(reconnect);
      reconnect = setTimeout(function () {
        reconnect = null;
        if (!document.hidden) openStream();
      }, backoff);
      backoff = Math.min(backoff * 2, 30000);
      return;
    }
    // The browser reconnects by itself after each answer: down only when no
    // answer came lately.
    if (Date.now() - lastAt > ANSWERED_MS) streamDown();
  }

  function streamDown() {
    up = false;
    repaint();
    if (!polling && !document.hidden) polling = setInterval(askPatch, every);
  }

  document.addEventListener('visibilitychange', function () {
    if (document.hidden) {
      closeStream();
      if (silence) {
        clearTimeout(silence);
        silence = null;
      }
      if (reconnect) {
        clearTimeout(reconnect);
        reconnect = null;
      }
      stopPolling();
    } else if (!source) {
      openStream();
      askPatch();
    }
  });

  // ---- the patch runner ---------------------------------------------------------------

  function askPatch() {
    patchWanted = true;
    if (patchRunning || patchScheduled !== null) return;
    var wait = Math.max(0, lastPatchStart + MIN_GAP_MS - Date.now());
    patchScheduled = setTimeout(runPatch, wait);
  }

  function runPatch() {
    patchScheduled = null;
    patchWanted = false;
    patchRunning = true;
    lastPatchStart = Date.now();
    patchPage().catch(function () { /* the next request tries again */ }).then(function () {
      patchRunning = false;
      if (patchWanted) askPatch();
    });
  }

  function patchPage() {
    return fetch(location.href, {
      credentials: 'same-origin',
      cache: 'no-store',
      headers: { 'X-Live': '1' }
    }).then(function (answer) {
      if (answer.redirected || answer.status === 401) {
        location.reload();
        return;
      }
      if (!answer.ok) return;
      return answer.text().then(function (html) {
        var doc = new DOMParser().parseFromString(html, 'text/html');
        if (doc.title) document.title = doc.title;
        patchNode(document.body, doc.body);
        fresh = Date.now();
        repaint();
        document.dispatchEvent(new CustomEvent('live:patched'));
      });
    });
  }

  // ---- patching -----------------------------------------------------------------------

  // A number alone: optional spaces and "-", digits and commas ending in a
  // digit, an optional "." and digits, optional spaces.
  var COUNT_RE = /^\s*-?(?:[0-9][0-9,]*[0-9]|[0-9])(?:\.[0-9]+)?\s*$/;

  function isCount(text) {
    return COUNT_RE.test(text);
  }

  function countValue(text) {
    return parseFloat(text.replace(/[,\s]/g, ''));
  }

  function keyOf(el) {
    if (el.nodeType !== 1) return null;
    if (el.id) return el.nodeName + '#' + el.id;
    var k = el.getAttribute('data-key');
    if (k !== null) return el.nodeName + '#' + k;
    if (el.nodeName === 'TR' || el.nodeName === 'LI') {
      var a = el.querySelector('a[href]');
      if (a) return el.nodeName + '@' + a.getAttribute('href');
    }
    return null;
  }

  function kept(node) {
    return node.nodeType === 1 && node.hasAttribute('data-live-keep');
  }

  function beingEdited(el) {
    if (el.nodeName !== 'FORM') return false;
    if (editing.indexOf(el) >= 0) return true;
    var focused = document.activeElement;
    return !!(focused && focused !== document.body && el.contains(focused));
  }

  function flash(el) {
    if (!el || el.nodeType !== 1 || reducedMotion()) return;
    el.classList.remove('live-flash');
    void el.offsetWidth;
    el.classList.add('live-flash');
    setTimeout(function () { el.classList.remove('live-flash'); }, FLASH_MS);
  }

  function formatLike(value, model) {
    var dot = model.indexOf('.');
    var decimals = dot >= 0 ? model.trim().length - model.trim().indexOf('.') - 1 : 0;
    var text = value.toFixed(decimals);
    if (model.indexOf(',') >= 0) {
      var parts = text.split('.');
      var neg = parts[0].charAt(0) === '-';
      var digits = neg ? parts[0].slice(1) : parts[0];
      digits = digits.replace(/\B(?=(\d{3})+(?!\d))/g, ',');
      text = (neg ? '-' : '') + digits + (parts.length > 1 ? '.' + parts[1] : '');
    }
    return text;
  }

  function countUp(node, fromText, toText) {
    var running = counting.get(node);
    if (running) cancelAnimationFrame(running.frame);
    if (reducedMotion()) {
      counting.delete(node);
      node.textContent = toText;
      return;
    }
    var from = countValue(fromText), to = countValue(toText);
    var start = null;
    var entry = { to: toText, frame: 0 };
    counting.set(node, entry);
    function step(t) {
      if (start === null) start = t;
      var k = Math.min(1, (t - start) / COUNT_MS);
      var eased = 1 - Math.pow(1 - k, 3);
      if (k >= 1) {
        node.textContent = toText;
        counting.delete(node);
        return;
      }
      node.textContent = formatLike(from + (to - from) * eased, toText);
      entry.frame = requestAnimationFrame(step);
    }
    entry.frame = requestAnimationFrame(step);
  }

  function patchText(a, b) {
    var running = counting.get(a);
    var shown = running ? running.to : a.nodeValue;
    var next = b.nodeValue;
    if (shown === next) return;
    if (isCount(shown) && isCount(next)) {
      countUp(a, a.nodeValue, next);
      flash(a.parentNode);
      return;
    }
    if (running) {
      cancelAnimationFrame(running.frame);
      counting.delete(a);
    }
    a.nodeValue = next;
    var parent = a.parentNode;
    if (parent && parent.nodeType === 1 && parent.classList.contains('chip')) flash(parent);
  }

  function patchAttributes(a, b) {
    var i, name;
    for (i = a.attributes.length - 1; i >= 0; i--) {
      name = a.attributes[i].name;
      if (b.hasAttribute(name)) continue;
      if (name === 'open' && a.nodeName === 'DETAILS') continue;
      if (name === 'class' && liveClasses(a).length) continue;
      a.removeAttribute(name);
    }
    for (i = 0; i < b.attributes.length; i++) {
      name = b.attributes[i].name;
      var value = b.attributes[i].value;
      if (name === 'class') {
        var keep = liveClasses(a);
        var want = value + (keep.length ? (value ? ' ' : '') + keep.join(' ') : '');
        if (a.getAttribute('class') !== want) a.setAttribute('class', want);
      } else if (a.getAttribute(name) !== value) {
        a.setAttribute(name, value);
      }
    }
    if (!b.hasAttribute('class')) {
      var live = liveClasses(a);
      if (live.length && a.getAttribute('class') !== live.join(' ')) a.setAttribute('class', live.join(' '));
    }
  }

  function liveClasses(el) {
    var out = [];
    if (!el.classList) return out;
    for (var i = 0; i < el.classList.length; i++)
      if (el.classList[i].indexOf('live-') === 0) out.push(el.classList[i]);
    return out;
  }

  function patchNode(a, b) {
    if (a.nodeType === 3 && b.nodeType === 3) {
      patchText(a, b);
      return;
    }
    if (a.nodeType !== b.nodeType || a.nodeName !== b.nodeName || (a.nodeType !== 1 && a.nodeType !== 3)) {
      if (a.nodeType === b.nodeType && a.nodeType !== 1 && a.nodeType !== 3) return;
      a.parentNode.replaceChild(document.importNode(b, true), a);
      return;
    }
    if (kept(a) || beingEdited(a)) return;
    patchAttributes(a, b);
    patchChildren(a, b);
  }

  function blank(node) {
    return node.nodeType === 3 && !/\S/.test(node.nodeValue);
  }

  function patchChildren(a, b) {
    var live = [], fetched = [], i;
    for (i = 0; i < a.childNodes.length; i++) if (!kept(a.childNodes[i])) live.push(a.childNodes[i]);
    for (i = 0; i < b.childNodes.length; i++) if (b.childNodes[i].nodeName !== 'SCRIPT') fetched.push(b.childNodes[i]);

    if (keyedMatch(live, fetched)) {
      patchByKey(a, live, fetched);
      return;
    }
    var n = Math.min(live.length, fetched.length);
    for (i = 0; i < n; i++) patchNode(live[i], fetched[i]);
    for (i = n; i < fetched.length; i++) {
      var copy = document.importNode(fetched[i], true);
      a.appendChild(copy);
    }
    for (i = n; i < live.length; i++) if (live[i].parentNode === a) a.removeChild(live[i]);
  }

  // Every element on both sides has a unique key, there is one at least, and
  // every other child is white space.
  function keyedMatch(live, fetched) {
    var sides = [live, fetched], count = 0;
    for (var s = 0; s < 2; s++) {
      var seen = {};
      for (var i = 0; i < sides[s].length; i++) {
        var node = sides[s][i];
        if (node.nodeType === 1) {
          var k = keyOf(node);
          if (k === null || seen[k]) return false;
          seen[k] = true;
          count++;
        } else if (!blank(node)) {
          return false;
        }
      }
    }
    return count > 0;
  }

  function patchByKey(parent, live, fetched) {
    var byKey = {}, i;
    for (i = 0; i < live.length; i++) if (live[i].nodeType === 1) byKey[keyOf(live[i])] = live[i];
    var used = {};
    // The cursor: the next live element child that is not kept.
    var cursor = nextElement(parent.firstChild);
    for (i = 0; i < fetched.length; i++) {
      var f = fetched[i];
      if (f.nodeType !== 1) continue;
      var k = keyOf(f);
      var match = byKey[k];
      if (match) {
        used[k] = true;
        if (match !== cursor) parent.insertBefore(match, cursor);
        else cursor = nextElement(cursor.nextSibling);
        patchNode(match, f);
      } else {
        var copy = document.importNode(f, true);
        parent.insertBefore(copy, cursor);
        flash(copy);
      }
    }
    for (k in byKey) if (!used[k] && byKey[k].parentNode === parent) parent.removeChild(byKey[k]);
  }

  function nextElement(node) {
    while (node && (node.nodeType !== 1 || kept(node))) node = node.nextSibling;
    return node;
  }

  // ---- start ----------------------------------------------------------------------------

  document.documentElement.classList.add('live');
  document.addEventListener('input', function (ev) {
    var form = ev.target && ev.target.closest ? ev.target.closest('form') : null;
    if (form && editing.indexOf(form) < 0) editing.push(form);
  });

  function start() {
    makeIndicator();
    openStream();
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
