// The hub's own pages in headless Chromium for the browser test
// (ui/tests/browser_test.cpp), which drew them into a folder (HX_BROWSER's
// `pages`): the sign-in page with two providers and the sign-up form, the
// two password reset pages, and a signed-in page in the hub's layout with
// the org's fleet in its rail. In the light and the dark theme each form
// posts to its place under /app with its fields shown, each link leads
// under /app, nothing spills out of the page and the text stays readable.
// It takes screenshots, prints one JSON report and exits 1 when a check
// failed.
import { drive, inBothThemes, lowContrast, reporter, servePages, shooter } from './launch.mjs';

const cfg = JSON.parse(process.env.HX_BROWSER);
const report = reporter();
const { notes, check } = report;

const { base, close } = await servePages(cfg);
const shoot = shooter(cfg.shots);

// The page's forms (action, the names of the fields a person sees), its
// links, the rail's current tab and whether anything spills to the right.
const readPage = (page) => page.evaluate(() => {
  const width = document.documentElement.clientWidth;
  const shown = (el) => { const r = el.getBoundingClientRect(); return r.width > 0 && r.height > 0; };
  return {
    forms: [...document.querySelectorAll('main form')].map((f) => ({
      action: f.getAttribute('action'),
      fields: [...f.querySelectorAll('input')].filter((i) => i.type !== 'hidden' && shown(i)).map((i) => i.name),
      hidden: [...f.querySelectorAll('input[type=hidden]')].map((i) => i.name),
    })),
    links: [...document.querySelectorAll('main a, .fleet-rail a')].map((a) => [a.getAttribute('href'), a.innerText.trim()]),
    current: [...document.querySelectorAll('.fleet-rail a[aria-current=page]')].map((a) => a.innerText.trim()),
    spills: [...document.querySelectorAll('main *, .rail *')].filter((e) => e.getBoundingClientRect().right > width + 1).length,
  };
});

const form = (seen, action) => seen.forms.find((f) => f.action === action);

await drive(cfg, report, async (page) => {
  for (const name of ['signin', 'reset', 'confirm', 'fleet']) {
    await page.goto(`${base}/${name}`, { waitUntil: 'load' });
    const seen = await inBothThemes(page, () => readPage(page));
    notes[name] = seen.light;
    for (const [scheme, s] of Object.entries(seen)) {
      const at = `${name} (${scheme})`;
      check(s.spills === 0, `${at}: ${s.spills} elements spill out of the page`);
      if (name === 'signin') {
        const signin = form(s, '/app/signin');
        check(signin && signin.fields.join(',') === 'user,password' && signin.hidden.includes('next'),
              `${at}: the sign-in form: ${JSON.stringify(s.forms)}`);
        check(form(s, '/app/signup') && form(s, '/app/signup').fields.join(',') === 'user,email,password',
              `${at}: the sign-up form: ${JSON.stringify(s.forms)}`);
        for (const [href, label] of [['/app/oauth/github', 'GitHub'], ['/app/oauth/google', 'Google'], ['/app/reset', 'Forgot']])
          check(s.links.some(([h, t]) => h === href && t.includes(label)), `${at}: no ${label} link to ${href}: ${JSON.stringify(s.links)}`);
      } else if (name === 'reset') {
        check(form(s, '/app/reset') && form(s, '/app/reset').fields.join(',') === 'email', `${at}: ${JSON.stringify(s.forms)}`);
      } else if (name === 'confirm') {
        const confirm = form(s, '/app/reset/confirm');
        check(confirm && confirm.fields.join(',') === 'password' && confirm.hidden.includes('token'),
              `${at}: ${JSON.stringify(s.forms)}`);
      } else {
        for (const [href, label] of [['/app/', 'Fleet'], ['/app/orgs', 'Orgs'], ['/app/members', 'Members'], ['/app/d/ci/', 'ci'], ['/app/d/cd%20two/', 'cd two']])
          check(s.links.some(([h, t]) => h === href && t.startsWith(label)), `${at}: no ${label} link to ${href}: ${JSON.stringify(s.links)}`);
        check(s.current.join(',') === 'Fleet', `${at}: the current tab: ${JSON.stringify(s.current)}`);
      }
    }
    const low = await inBothThemes(page, () => lowContrast(page));
    check(low.light.length === 0 && low.dark.length === 0, `${name}: contrast: ${JSON.stringify(low)}`);
    await shoot(page, `hub-${name}`);
  }
}, close);
