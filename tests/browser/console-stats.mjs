// Logs in to a running agent's web console in Debian's headless Chromium, opens the statistics page,
// checks that the first destination's daily bytes chart is drawn, and saves a screenshot.
//
//   node console-stats.mjs <console address> <password> <output directory>
//
// Exits 0 when every check held; otherwise prints what failed and exits 1.
import path from 'node:path';
import { check, commandLine, logIn, runInBrowser } from './console-session.mjs';

const [address, password, outputDirectory] = commandLine(
  'console-stats.mjs <address> <password> <output directory>', 3);

await runInBrowser({ viewport: { width: 1280, height: 900 } }, async (page, pageErrors) => {
  await logIn(page, address, password);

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
});
