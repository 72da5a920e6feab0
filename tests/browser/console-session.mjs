// What the console's browser scripts share: their command line, the check that ends a run, the
// login, and one headless Chromium with a page that records script errors.
import { chromium } from 'playwright-core';

// The script's arguments; the usage line and exit code 2 when one of the first `required` is missing.
export function commandLine(usage, required) {
  const values = process.argv.slice(2);
  for (let i = 0; i < required; ++i) {
    if (!values[i]) {
      console.error('usage: ' + usage);
      process.exit(2);
    }
  }
  return values;
}

export function check(condition, what) {
  if (!condition) {
    throw new Error(what);
  }
}

// Logs in through the login page and checks that the console's start page follows.
export async function logIn(page, address, password) {
  await page.goto(address + '/auth/login', { timeout: 30000 });
  await page.fill('input[name=username]', 'velto');
  await page.fill('input[name=password]', password);
  await Promise.all([page.waitForNavigation({ timeout: 30000 }), page.click('#login-submit')]);
  check(new URL(page.url()).pathname === '/', 'the login did not reach the console: ' + page.url());
}

// Runs the scenario on a fresh page of a headless Chromium that takes the console's self-signed
// certificate, then exits: 0 when the scenario finished, 1 (with what failed) when it threw.
export async function runInBrowser(contextOptions, scenario) {
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'],
  });
  let failed = false;
  try {
    const context = await browser.newContext({ ignoreHTTPSErrors: true, ...contextOptions });
    const page = await context.newPage();
    const pageErrors = [];
    page.on('pageerror', (error) => pageErrors.push(String(error)));
    await scenario(page, pageErrors);
  } catch (error) {
    console.error(String(error));
    failed = true;
  } finally {
    await browser.close();
  }
  process.exit(failed ? 1 : 0);
}
