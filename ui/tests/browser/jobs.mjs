// The operator's jobs page in headless Chromium for the browser test
// (ui/tests/browser_test.cpp), which drew it over canned answers with runs
// running, waiting and finished into a folder (HX_BROWSER's `pages`). A
// loopback server (`servePages`) serves it with the assets' styles.
// In the light and the dark theme it reads the three ledgers (running now,
// the jobs, the history): each row in its place with its state and its
// action, every cell readable and inside the page, and the creation form's
// schedule label on one line. It takes screenshots,
// prints one JSON report and exits 1 when a check failed.
import { drive, inBothThemes, lowContrast, reporter, servePages, shooter } from './launch.mjs';

const cfg = JSON.parse(process.env.HX_BROWSER);
const report = reporter();
const { notes, check } = report;

const { base, close } = await servePages(cfg);
const shoot = shooter(cfg.shots);

// Each ledger by its label: its rows' cell texts, and whether a cell spills
// out of the page.
const readLedgers = (page) => page.evaluate(() => {
  const width = document.documentElement.clientWidth;
  const out = {};
  for (const region of document.querySelectorAll('.ledger[aria-label]')) {
    const rows = [...region.querySelectorAll('tbody tr')].map((tr) => [...tr.cells].map((td) => td.innerText.trim()));
    const spills = [...region.querySelectorAll('td')].filter((td) => td.getBoundingClientRect().right > width + 1).length;
    out[region.getAttribute('aria-label')] = { rows, spills };
  }
  out.kpis = [...document.querySelectorAll('.kpi')].map((k) => k.innerText.replace(/\s+/g, ' ').trim());
  const schedule = document.querySelector('form input[name=schedule][placeholder]:not([aria-label])');
  const words = schedule && schedule.closest('label').querySelector('span');
  out.scheduleLabel = words ? Math.round(words.getBoundingClientRect().height) : null;
  return out;
});

await drive(cfg, report, async (page) => {
  await page.goto(base + '/jobs', { waitUntil: 'load' });
  const seen = await inBothThemes(page, () => readLedgers(page));
  notes.jobs = seen;
  for (const [scheme, s] of Object.entries(seen)) {
    const live = s['Runs running or waiting now'];
    const jobs = s['Each job, its schedule, next run and last run'];
    const history = s['Each run, newest first'];
    check(live && live.rows.length === 2, `${scheme}: the runs now: ${JSON.stringify(live)}`);
    check(live && live.rows.some((r) => r.join(' ').includes('running')) &&
          live.rows.some((r) => r.join(' ').includes('waiting since')),
          `${scheme}: a running and a waiting run: ${JSON.stringify(live)}`);
    check(live && live.rows.every((r) => r.join(' ').includes('Cancel')), `${scheme}: each run now can be cancelled: ${JSON.stringify(live)}`);
    check(jobs && jobs.rows.length === 2 && jobs.rows.some((r) => r.join(' ').includes('0 3 * * *')),
          `${scheme}: the jobs: ${JSON.stringify(jobs)}`);
    check(history && history.rows.length === 2 && history.rows.some((r) => r.join(' ').includes('failed (exit 2)')) &&
          history.rows.some((r) => r.join(' ').includes('succeeded')),
          `${scheme}: the finished runs: ${JSON.stringify(history)}`);
    check([live, jobs, history].every((l) => l && l.spills === 0), `${scheme}: a cell spills out of the page`);
    check(s.scheduleLabel !== null && s.scheduleLabel < 48, `${scheme}: the schedule label's words take ${s.scheduleLabel} px`);
    check(s.kpis.some((k) => k.includes('Running now') && k.includes('1 waiting')), `${scheme}: the figures: ${JSON.stringify(s.kpis)}`);
  }
  const low = await inBothThemes(page, () => lowContrast(page));
  check(low.light.length === 0 && low.dark.length === 0, `the jobs page's contrast: ${JSON.stringify(low)}`);
  await shoot(page, 'operator-jobs');
}, close);
