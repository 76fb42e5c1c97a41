// Drives headless Chromium through the setup wizard of a new install for the
// browser test (ui/tests/browser_test.cpp), which started the daemon on a
// fresh home and gave this run's settings (the JSON in HX_BROWSER). In the
// phase "claim" it claims the install with the setup code and walks the
// address, tenants, compute and forge steps, reloading after each to see it
// kept; in the phase "finish" (the daemon restarted meanwhile) it finds
// those steps still done and walks the rest to the closing panel. It prints
// one JSON report and exits 1 when a check failed.
import { drive, injected, reporter } from './launch.mjs';

const cfg = JSON.parse(process.env.HX_BROWSER);
const report = reporter();
const { failures, notes, check } = report;

const badge = (page, step) => page.evaluate((step) => {
  const a = document.querySelector(`ol.steps a[href="/setup?step=${step}"]`);
  return a ? a.parentElement.querySelector('span').textContent : null;
}, step);

const submit = async (page, selector) => {
  await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click(selector)]);
  check((await injected(page)).length === 0, `${page.url()} holds injected elements`);
  return page.evaluate(() => ({ text: document.body.innerText, err: (document.querySelector('p.err') || {}).textContent }));
};

// Posts the step's form until it is taken (a tenant is served a moment
// after it is made).
const stepUntilTaken = async (page, step, fill) => {
  for (let i = 0; i < 120; ++i) {
    await page.goto(`${cfg.base}/setup?step=${step}`, { waitUntil: 'load' });
    await fill(page);
    const seen = await submit(page, `form[action="/setup/${step}"] button`);
    if (!seen.err) return true;
    notes[`${step}_wait`] = seen.err;
    await new Promise((r) => setTimeout(r, 500));
  }
  failures.push(`the ${step} step was never taken: ${notes[`${step}_wait`]}`);
  return false;
};

const kept = async (page, step, want) => {
  await page.reload({ waitUntil: 'load' });
  check((await badge(page, step)) === want, `${step} is ${await badge(page, step)} after a reload, not ${want}`);
};

await drive(cfg, report, async (page) => {
  if (cfg.phase === 'claim') {
    await page.goto(cfg.base + '/setup', { waitUntil: 'load' });
    await page.type('input[name=code]', cfg.code);
    const claimed = await submit(page, 'form[action="/setup/claim"] button');
    check(claimed.text.includes('This install is yours'), `the claim was not taken: ${claimed.text.slice(0, 300)}`);
    await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click('a[href="/setup"]')]);
    check(await page.$('form[action="/setup/address"]') !== null, 'the address step is not the first one asked');

    // The loopback address is no choice of its own: it is typed.
    await page.click('input[name=pick][value="custom"]');
    await page.type('input[name=custom]', '127.0.0.1');
    await page.$eval('input[name=port]', (el, port) => { el.value = port; }, String(cfg.port));
    await page.select('select[name=reach]', 'localhost');
    const address = await submit(page, 'form[action="/setup/address"] button');
    check(!address.err, `the address step failed: ${address.err}`);
    check(address.text.includes('Continue'), 'the address step moved the UI');
    await kept(page, 'address', 'done');

    await page.type('input[name=name]', 'acme');
    const tenant = await submit(page, 'form[action="/setup/tenants"] button');
    check(!tenant.err, `the tenants step failed: ${tenant.err}`);
    await kept(page, 'tenants', 'done');

    await page.goto(cfg.base + '/setup?step=backends', { waitUntil: 'load' });
    await submit(page, 'form[action="/setup/skip"] button');
    await kept(page, 'backends', 'skipped');

    await stepUntilTaken(page, 'forge', async (p) => { await p.type('input[name=token]', cfg.forge_token); });
    await kept(page, 'forge', 'done');
    check(!(await page.content()).includes(cfg.forge_token), 'the forge token is shown on the page');
    return;
  }
  // After the restart: still signed in, the steps still recorded.
  await page.goto(cfg.base + '/setup', { waitUntil: 'load' });
  for (const [step, want] of [['address', 'done'], ['tenants', 'done'], ['backends', 'skipped'], ['forge', 'done']])
    check((await badge(page, step)) === want, `${step} is ${await badge(page, step)} after the restart, not ${want}`);
  check(await page.$('form[action="/setup/repos"]') !== null, 'the repos step is not the next one after the restart');

  await stepUntilTaken(page, 'repos', async (p) => {
    await p.type('input[name=repo]', 'acme/app');
    await p.select('select[name=forge]', 'gitea');
    await p.type('input[name=root]', cfg.forge_root);
  });
  await kept(page, 'repos', 'done');
  await page.goto(cfg.base + '/setup?step=webhooks', { waitUntil: 'load' });
  await page.click('input[name=mode][value=poll]');
  const hooks = await submit(page, 'form[action="/setup/webhooks"] button');
  check(!hooks.err && hooks.text.includes('Polling alone'), `the webhooks step failed: ${hooks.err}`);
  await kept(page, 'webhooks', 'done');
  for (const step of ['updates', 'cloud', 'agent']) {
    await page.goto(`${cfg.base}/setup?step=${step}`, { waitUntil: 'load' });
    await submit(page, 'form[action="/setup/skip"] button');
    await kept(page, step, 'skipped');
  }
  const closing = await page.evaluate(() => document.body.innerText);
  check(closing.includes('Setup is complete'), `no closing panel: ${closing.slice(0, 300)}`);
  notes.done = true;
});
