// Drives headless Chromium through the hub's own pages of a running daemon
// that serves the hub role, for the browser test (ui/tests/browser_test.cpp),
// which started it with open sign-up and its mails posted to the test's
// mailbox (HX_BROWSER's `mailbox`, whose GET /mails lists them). A person
// signs up, follows the mailed link to prove the address, signs in from a
// second browser, asks for a password reset, follows that mail's link and
// chooses a new password: both earlier sessions end, the old password no
// longer signs in and the new one does. Prints one JSON report and exits 1
// when a check failed.
import { drive, reporter, shooter } from './launch.mjs';

const cfg = JSON.parse(process.env.HX_BROWSER);
const report = reporter();
const { notes, check } = report;
const shoot = shooter(cfg.shots);

// Waits for the `n`th mail of the mailbox (counted from 1).
async function mail(n) {
  for (let i = 0; i < 200; i++) {
    const mails = await (await fetch(`${cfg.mailbox}/mails`)).json();
    if (mails.length >= n) return mails[n - 1];
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`no mail ${n} came`);
}

// The mail's link, opened on this daemon: the path and query after the
// public address it names.
function linkIn(m) {
  const found = m.text.match(new RegExp(`${cfg.public_url.replace(/[.]/g, '\\.')}(/\\S+)`));
  if (!found) throw new Error(`no link in ${JSON.stringify(m)}`);
  return cfg.base + found[1];
}

const text = (page) => page.evaluate(() => document.body.innerText);
const path = (page) => new URL(page.url()).pathname;
const submit = (page, selector) =>
  Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click(selector)]);

async function signIn(page, password) {
  await page.goto(`${cfg.base}/app/signin?next=%2Fapp%2Forgs`, { waitUntil: 'load' });
  await page.type('form[action="/app/signin"] input[name=user]', cfg.user);
  await page.type('form[action="/app/signin"] input[name=password]', password);
  await submit(page, 'form[action="/app/signin"] button');
}

// Whether the page's browser is still signed in: the orgs page answers
// instead of sending it to the sign-in page.
async function signedIn(page) {
  await page.goto(`${cfg.base}/app/orgs`, { waitUntil: 'load' });
  return path(page) === '/app/orgs';
}

await drive(cfg, report, async (page) => {
  // Sign-up, signed in at once.
  await page.goto(`${cfg.base}/app/signin`, { waitUntil: 'load' });
  await page.type('form[action="/app/signup"] input[name=user]', cfg.user);
  await page.type('form[action="/app/signup"] input[name=email]', cfg.email);
  await page.type('form[action="/app/signup"] input[name=password]', cfg.password);
  await submit(page, 'form[action="/app/signup"] button');
  notes.after_sign_up = path(page);
  check(path(page) === '/app/orgs', `the sign-up went to ${page.url()}: ${(await text(page)).slice(0, 300)}`);

  // The mailed link proves the address, once.
  const verify = await mail(1);
  notes.verify_subject = verify.subject;
  check(verify.to === cfg.email && verify.subject === 'Verify your Halvorix email', `the first mail: ${JSON.stringify(verify)}`);
  const proved = await page.goto(linkIn(verify), { waitUntil: 'load' });
  check(proved.status() === 200 && (await page.title()).startsWith('Email verified') &&
        (await text(page)).includes('Your address is proved.'), `the verify link: ${proved.status()} ${await text(page)}`);
  await shoot(page, 'hub-email-verified');
  const again = await page.goto(linkIn(verify), { waitUntil: 'load' });
  check(again.status() === 400 && (await text(page)).includes('It was used already, or it has expired.'),
        `the verify link used twice: ${again.status()} ${await text(page)}`);

  // A second browser signs in with the password.
  const other = await (await page.browser().createBrowserContext()).newPage();
  await signIn(other, cfg.password);
  check(path(other) === '/app/orgs', `the sign-in went to ${other.url()}`);

  // The reset: asked for by address, chosen through the mailed link.
  const third = await (await page.browser().createBrowserContext()).newPage();
  await third.goto(`${cfg.base}/app/reset`, { waitUntil: 'load' });
  await third.type('form[action="/app/reset"] input[name=email]', cfg.email.toUpperCase());
  await submit(third, 'form[action="/app/reset"] button');
  check((await text(third)).includes('If an account has that address, a link to choose a new password is on its way.'),
        `after asking for a reset: ${await text(third)}`);
  const reset = await mail(2);
  check(reset.subject === 'Choose a new Halvorix password', `the second mail: ${JSON.stringify(reset)}`);
  await third.goto(linkIn(reset), { waitUntil: 'load' });
  await third.type('form[action="/app/reset/confirm"] input[name=password]', cfg.new_password);
  await submit(third, 'form[action="/app/reset/confirm"] button');
  check((await third.title()).startsWith('Password changed') && (await text(third)).includes('Sign in with the new one.'),
        `after choosing a new password: ${await text(third)}`);
  await shoot(third, 'hub-password-changed');

  // Both earlier sessions ended with the old password.
  check(!(await signedIn(page)), 'the sign-up session still signs in after the reset');
  check(!(await signedIn(other)), 'the password session still signs in after the reset');
  await signIn(other, cfg.password);
  check(path(other) === '/app/signin' && (await text(other)).includes('That name and password do not match.'),
        `the old password after the reset: ${other.url()} ${await text(other)}`);
  await signIn(other, cfg.new_password);
  check(path(other) === '/app/orgs', `the new password went to ${other.url()}`);
});
