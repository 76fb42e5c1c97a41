// Reads the pages of a running daemon whose only backend an infra incident
// pauses, for the browser test (ui/tests/browser_test.cpp), which started
// the daemon with a change waiting on it and gave this run's settings (the
// JSON in HX_BROWSER). Signed in through the form, it reads where the pages
// say why the change waits: the front page's compute line, the change's
// page, the changes and merge queue pages each name the incident (the
// backend, since when, how it clears) and no start time. It prints one JSON
// report and exits 1 when a check failed.
import { drive, reporter, shooter } from './launch.mjs';

const cfg = JSON.parse(process.env.HX_BROWSER);
const report = reporter();
const { notes, check } = report;
const shoot = shooter(cfg.shots);

// Names the incident as the forge's status does: on what, since when, and
// what clears it.
const namesIncident = (text) => text.includes(`infra incident on ${cfg.backend} since `) &&
  text.includes('judging there is paused until a canary judgement passes');

await drive(cfg, report, async (page) => {
  await page.goto(cfg.base + '/login', { waitUntil: 'load' });
  await page.type('form.form input[name=user]', cfg.user);
  await page.type('form.form input[name=password]', cfg.password);
  await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click('form.form button.btn-ink')]);

  // The front page's compute line.
  await page.goto(cfg.base + '/', { waitUntil: 'load' });
  const compute = await page.evaluate(() => [...document.querySelectorAll('p')].map((p) => p.innerText)
    .find((t) => t.startsWith('Compute:')) || '');
  notes.compute = compute;
  check(namesIncident(compute) && !compute.includes('starts in about') && !compute.includes('no start time'),
        `the front page's compute line: ${compute}`);
  await shoot(page, 'paused-front');

  // The change's page: what it waits on, and when it merges.
  await page.goto(cfg.base + `/move?repo=acme%2Fapp&from=${cfg.branch}`, { waitUntil: 'load' });
  const stands = await page.evaluate(() => [...document.querySelectorAll('table tr')]
    .map((r) => [...r.cells].map((c) => c.innerText)));
  notes.stands = stands.slice(0, 8);
  const row = (label) => (stands.find((r) => r[0] === label) || [label, ''])[1];
  check(namesIncident(row('Waiting on')) && !row('Waiting on').includes('no start time'),
        `the change's page waits on: ${row('Waiting on')}`);
  check(row('Merge').includes('once the infra incident clears'), `the change's page merges: ${row('Merge')}`);
  await shoot(page, 'paused-move');

  // The sentence of it on the changes page and the merge queue page (its
  // words in full stay under Why).
  for (const at of ['/changes', '/queue']) {
    await page.goto(cfg.base + at, { waitUntil: 'load' });
    const sentences = await page.evaluate((branch) => [...document.querySelectorAll('tr')]
      .filter((r) => r.querySelector(`a[href*="from=${branch}"]`))
      .map((r) => {
        // The sentence is in the column whose head grows (the cells take their column's class by place).
        const heads = [...r.closest('table').querySelectorAll('thead th')];
        const cell = r.cells[heads.findIndex((h) => h.classList.contains('grow'))];
        return cell ? [...cell.querySelectorAll(':scope > span')].map((l) => l.innerText).join(' | ') : '';
      }), cfg.branch);
    notes[at] = sentences;
    check(sentences.length >= 1 && sentences.every((s) => namesIncident(s) && !s.includes('Waiting for a machine')),
          `${at} says of the change: ${JSON.stringify(sentences)}`);
    await shoot(page, 'paused' + at.replace('/', '-'));
  }
});
