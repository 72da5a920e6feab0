// Logs in to a running agent's web console in Debian's headless Chromium, opens the statistics page,
// checks that the first destination's daily bytes chart is drawn, and saves a screenshot.
//
//   node console-stats.mjs <console address> <password> <output directory>
//
// Exits 0 when every check held; otherwise prints what failed and exits 1.
import { chromium } from 'playwright-core';
import path from 'node:path';

const [address, password, outputDirectory] = process.argv.slice(2);
if (!address || !password || !outputDirectory) {
  console.error('usage: console-stats.mjs <address> <password> <output directory>');
  process.exit(2);
}

function check(condition, what) {
  if (!condition) {
    throw new Error(what);
  }
}

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'],
});
let failed = false;
try {
  const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1280, height: 900 } });
  const page = await context.newPage();
  const pageErrors = [];
  page.on('pageerror', (error) => pageErrors.push(String(error)));

  await page.goto(address + '/auth/login', { timeout: 30000 });
  await page.fill('input[name=username]', 'velto');
  await page.fill('input[name=password]', password);
  await Promise.all([page.waitForNavigation({ timeout: 30000 }), page.locator('#login-submit').click()]);
  check(new URL(page.url()).pathname === '/', 'the login did not reach the console: ' + page.url());

  await page.goto(address + '/stats', { timeout: 30000 });
  check((await page.textContent('h1')).includes('Audit Service Statistics'), 'no statistics page');
  check(await page.isVisible('#Destination1-section'), 'no section for the first destination');
  check(await page.locator('.goto-bar a[href="#Destination1-section"]').count() === 1, 'no link to the first destination');
  await page.waitForSelector('#Destination1_chart svg path', { timeout: 30000 });
  const box = await page.locator('#Destination1_chart svg').boundingBox();
  check(box && box.height >= 400 && box.width > 100, 'the chart has no size: ' + JSON.stringify(box));
  // The value axis is drawn beside the chart (time ticks need a longer history than a test has).
  check(await page.locator('#Destination1_y_axis svg').count() === 1, 'the chart has no value axis');
  check((await page.textContent('#Destination1-section')).includes('Daily Bytes Graph'), 'no graph heading');
  check(pageErrors.length === 0, 'script errors: ' + pageErrors.join('; '));
  await page.screenshot({ path: path.join(outputDirectory, 'console-stats.png'), fullPage: true });
} catch (error) {
  console.error(String(error));
  failed = true;
} finally {
  await browser.close();
}
process.exit(failed ? 1 : 0);
