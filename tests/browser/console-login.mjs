// Logs in to a running agent's web console in Debian's headless Chromium, checks the status page and
// its menu icons, saves a screenshot, and restarts the services from the menu.
//
//   node console-login.mjs <console address> <password> <output directory>
//
// Exits 0 when every check held; otherwise prints what failed and exits 1.
import path from 'node:path';
import { check, commandLine, runInBrowser } from './console-session.mjs';

const [address, password, outputDirectory] = commandLine(
  'console-login.mjs <address> <password> <output directory>', 3);

await runInBrowser({ viewport: { width: 1280, height: 800 } }, async (page, pageErrors) => {
  await page.goto(address + '/status', { timeout: 30000 });
  check(new URL(page.url()).pathname === '/auth/login', 'the status page did not lead to the login page: ' + page.url());
  const submit = page.locator('#login-submit');
  check(await submit.isDisabled(), 'the login button is enabled without a user name');
  await page.fill('input[name=username]', 'velto');
  await page.fill('input[name=password]', password);
  check(await submit.isEnabled(), 'the login button stays disabled with a user name');
  await Promise.all([page.waitForNavigation({ timeout: 30000 }), submit.click()]);

  check(new URL(page.url()).pathname === '/', 'the login did not reach the console: ' + page.url());
  await page.waitForSelector('#side-menu', { state: 'visible', timeout: 30000 });
  check((await page.textContent('h1')).includes('Agent Status'), 'no status page after the login');
  const entries = await page.locator('#side-menu li:visible a').count();
  const icons = await page.locator('#side-menu li:visible a i.fa').count();
  check(entries > 10 && icons === entries, `menu entries ${entries}, icons ${icons}`);
  // The icon font is loaded and draws the icons (an unloaded font leaves them zero wide).
  const iconWidth = await page.locator('#side-menu li:visible a i.fa').first().evaluate((e) => e.getBoundingClientRect().width);
  check(iconWidth > 0, 'the menu icons are not drawn');
  check(await page.isVisible('text=Restart Service'), 'no "Restart Service" entry');
  check(!(await page.isVisible('text=Apply Configuration & Restart Service')), 'the pending entry shows');
  const fontLoaded = await page.evaluate(() => document.fonts.check('14px FontAwesome'));
  check(fontLoaded, 'the icon font did not load');
  check(pageErrors.length === 0, 'script errors: ' + pageErrors.join('; '));
  await page.screenshot({ path: path.join(outputDirectory, 'console-status.png'), fullPage: true });

  // The menu's restart posts its form with the nonce and answers with the waiting page.
  await Promise.all([page.waitForNavigation({ timeout: 30000 }), page.click('text=Restart Service')]);
  check(new URL(page.url()).pathname === '/restart', 'the restart entry did not post to /restart: ' + page.url());
  check((await page.title()) === 'Applying Settings!', 'no "Applying Settings!" page: ' + (await page.title()));
});
