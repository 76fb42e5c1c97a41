// The cost and flow pages' charts in headless Chromium for the browser test
// (ui/tests/browser_test.cpp), which drew the two pages over canned answers
// into a folder (HX_BROWSER's `pages`). A loopback server (`servePages`)
// serves them with the stylesheets and fonts of the assets folder.
// In the light and the dark theme it reads the charts' computed styles: the
// stacked areas filled each in its own colour, as their legend's dots; the
// lines and the axis stroked and never filled; the chart's two dates apart;
// the sparks at their size with their strokes drawn. It takes screenshots,
// prints one JSON report and exits 1 when a check failed.
import { drive, inBothThemes, lowContrast, reporter, servePages, shooter } from './launch.mjs';

const cfg = JSON.parse(process.env.HX_BROWSER);
const report = reporter();
const { notes, check } = report;

const { base, close } = await servePages(cfg);
const shoot = shooter(cfg.shots);

// What the charts of the page look like now.
const readCharts = (page) => page.evaluate(() => {
  const style = (el, ...keys) => { const s = getComputedStyle(el); return Object.fromEntries(keys.map((k) => [k, s[k]])); };
  const box = (el) => { const r = el.getBoundingClientRect(); return { w: Math.round(r.width), h: Math.round(r.height), left: r.left, right: r.right }; };
  return {
    areas: [...document.querySelectorAll('svg.chart .area')].map((a) => ({ cls: a.getAttribute('class'), ...style(a, 'fill') })),
    lines: [...document.querySelectorAll('svg.chart .line')].map((l) => style(l, 'stroke', 'fill', 'strokeWidth')),
    axes: [...document.querySelectorAll('svg.chart .axis')].map((l) => style(l, 'stroke')),
    charts: [...document.querySelectorAll('svg.chart')].map(box),
    feet: [...document.querySelectorAll('.chart-foot')].map((f) => [...f.children].map(box)),
    dots: [...document.querySelectorAll('.legend-item .swatch-dot')].map((d) => ({ cls: d.getAttribute('class'), ...style(d, 'backgroundColor'), ...box(d) })),
    sparks: [...document.querySelectorAll('svg.spark')].map((s) => {
      // What the spark is drawn on: the first ancestor with a background.
      let under = 'rgb(255, 255, 255)';
      for (let el = s.parentElement; el; el = el.parentElement) {
        const bg = getComputedStyle(el).backgroundColor;
        if (bg && bg !== 'transparent' && !/rgba\(.*, 0\)$/.test(bg)) { under = bg; break; }
      }
      return {
        ...box(s),
        under,
        strokes: [...s.querySelectorAll('polyline, path')].map((p) => getComputedStyle(p).stroke),
      };
    }),
  };
});

const drawn = (colour) => colour && colour !== 'none' && colour !== 'rgba(0, 0, 0, 0)';

await drive(cfg, report, async (page) => {
  await page.goto(base + '/cost', { waitUntil: 'load' });
  const cost = await inBothThemes(page, () => readCharts(page));
  notes.cost = cost;
  for (const [scheme, c] of Object.entries(cost)) {
    check(c.areas.length >= 2, `${scheme}: the stacked areas: ${JSON.stringify(c.areas)}`);
    check(c.areas.every((a) => drawn(a.fill) && a.fill !== 'rgb(0, 0, 0)'), `${scheme}: an area is black or bare: ${JSON.stringify(c.areas)}`);
    check(new Set(c.areas.map((a) => a.fill)).size === c.areas.length, `${scheme}: two areas share a colour: ${JSON.stringify(c.areas)}`);
    check(c.dots.length === c.areas.length && c.dots.every((d, i) => d.backgroundColor === c.areas[i].fill && d.w >= 8),
          `${scheme}: the legend's dots are not the areas' colours: ${JSON.stringify(c.dots)}`);
    check(c.lines.length >= 1 && c.lines.every((l) => drawn(l.stroke) && l.fill === 'none'),
          `${scheme}: a line is not stroked, or filled: ${JSON.stringify(c.lines)}`);
    check(c.axes.length >= 2 && c.axes.every((a) => drawn(a.stroke)), `${scheme}: an axis is not drawn: ${JSON.stringify(c.axes)}`);
    check(c.charts.every((b) => b.h >= 120 && b.w >= 400), `${scheme}: a chart's size: ${JSON.stringify(c.charts)}`);
    check(c.feet.length >= 2 && c.feet.every(([a, b]) => a && b && b.left - a.right > 100),
          `${scheme}: the dates under a chart run together: ${JSON.stringify(c.feet)}`);
    check(c.sparks.length >= 3 && c.sparks.every((s) => s.w >= 100 && s.w <= 160 && s.h >= 20 && s.h <= 40 &&
                                                   s.strokes.length && s.strokes.every(drawn)),
          `${scheme}: a spark's size or strokes: ${JSON.stringify(c.sparks)}`);
  }
  const costLow = await inBothThemes(page, () => lowContrast(page));
  check(costLow.light.length === 0 && costLow.dark.length === 0, `the cost page's contrast: ${JSON.stringify(costLow)}`);
  await shoot(page, 'charts-cost');

  await page.goto(base + '/flow', { waitUntil: 'load' });
  const flow = await inBothThemes(page, () => readCharts(page));
  notes.flow = flow;
  for (const [scheme, f] of Object.entries(flow))
    check(f.sparks.length >= 2 && f.sparks.every((s) => s.w >= 100 && s.w <= 160 && s.h >= 20 && s.h <= 40 &&
                                                 s.strokes.length >= 1 && s.strokes.every(drawn)),
          `${scheme}: the flow page's sparks: ${JSON.stringify(f.sparks)}`);
  // Each flow spark has the day before faint and this day strong: two
  // strokes of their own colours, the strong one at 3:1 at least against
  // what it is drawn on, the faint one apart from it.
  const rgb = (c) => (c.match(/[\d.]+/g) || []).slice(0, 3).map(Number);
  const lum = (c) => {
    const [r, g, b] = rgb(c).map((v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const ratio = (a, b) => { const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p); return (x + 0.05) / (y + 0.05); };
  for (const [scheme, f] of Object.entries(flow))
    for (const s of f.sparks)
      check(s.strokes.length === 2 && s.strokes[0] !== s.strokes[1] && ratio(s.strokes[1], s.under) >= 3 &&
            ratio(s.strokes[0], s.under) > 1.2,
            `${scheme}: a flow spark's faint and strong lines: ${JSON.stringify(s)}`);
  await shoot(page, 'charts-flow');
}, close);
