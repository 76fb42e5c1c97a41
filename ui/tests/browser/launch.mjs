// What both browser scripts share: headless Chromium started for a test run
// (a profile of its own, no background traffic, the install's own
// certificate accepted), the list of failed checks, and the one-line JSON
// report the C++ test reads, printed last.
import puppeteer from 'puppeteer-core';

export function reporter() {
  const failures = [];
  const notes = {};
  return {
    failures,
    notes,
    check: (ok, what) => { if (!ok) failures.push(what); },
    done() {
      console.log(JSON.stringify({ failures, notes }));
      process.exit(failures.length ? 1 : 0);
    },
  };
}

export async function launch(cfg) {
  const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
                '--disable-component-update', '--disable-sync', `--user-data-dir=${cfg.profile}`,
                '--ignore-certificate-errors'];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  return puppeteer.launch({ executablePath: cfg.chromium, args, headless: true, acceptInsecureCerts: true });
}
