// Visits every page of a running agent's console in Debian's headless Chromium at 1280x900, then
// again at 1024x768 and 1280x1024, as an administrator sees it, and saves a screenshot of each. A page
// fails on a script error, a file it uses that is not answered 200, an element of class "hidden" that
// shows, a horizontal overflow (of the page or of its content card), a table title that runs out of
// its cell, a form control in a table that reaches out of its cell or shows its chosen option cut
// short (on the destinations page also with each row set to every protocol, format and delimiter), a
// notice without its style, a menu or header that scrolls away, or alert-level options
// without their colours. The statistics page must draw a chart with value labels for every
// destination. Then the menu's restart: the waiting page is styled, and pages loaded while the
// services restart show the menu with every file they use.
//
//   node console-pages.mjs <console address> <password> <output directory>
//
// Exits 0 when every check held; otherwise prints what failed and exits 1.
import path from 'node:path';
import { layoutProblems, menuPaths as listMenuPaths } from './console-layout.mjs';
import { check, commandLine, logIn, runInBrowser } from './console-session.mjs';

const [address, password, outputDirectory] = commandLine(
  'console-pages.mjs <address> <password> <output directory>', 3);

const failures = [];
function expect(condition, what) {
  if (!condition) {
    failures.push(what);
  }
}

// What the page did while it loaded: script errors and the files that were not answered 200.
function watch(page) {
  const seen = { errors: [], badFiles: [] };
  page.on('pageerror', (error) => seen.errors.push(String(error)));
  page.on('response', (response) => {
    const request = response.request();
    if (request.resourceType() !== 'document' && response.status() !== 200) {
      seen.badFiles.push(response.status() + ' ' + new URL(response.url()).pathname);
    }
  });
  page.on('requestfailed', (request) => {
    if (request.resourceType() !== 'document') {
      seen.badFiles.push('failed ' + new URL(request.url()).pathname);
    }
  });
  return seen;
}

// The menu and the header stay in view at the bottom of a long page.
async function scrollProblems(page) {
  return page.evaluate(async () => {
    window.scrollTo(0, document.documentElement.scrollHeight);
    await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
    const problems = [];
    const menu = document.querySelector('#side-menu').getBoundingClientRect();
    const header = document.querySelector('.top-bar').getBoundingClientRect();
    if (window.scrollY === 0) {
      return problems;
    }
    if (header.bottom <= 0) {
      problems.push('the header scrolled away');
    }
    if (menu.top >= window.innerHeight || menu.bottom <= 0 || menu.top > header.bottom + 1) {
      problems.push('the menu scrolled away');
    }
    const agentInfo = document.querySelector('.agent-info').getBoundingClientRect();
    if (agentInfo.top < menu.top) {
      problems.push('the agent information covers the menu');
    }
    window.scrollTo(0, 0);
    return problems;
  });
}

const shotNames = new Map();
async function screenshot(page, name) {
  const count = (shotNames.get(name) || 0) + 1;
  shotNames.set(name, count);
  const file = count === 1 ? name : name + '-' + count;
  await page.screenshot({ path: path.join(outputDirectory, 'page-' + file + '.png'), fullPage: true });
}

// Opens the address (or runs the step that leads to a page) and checks what shows.
async function visit(page, name, open, expectStatus = 200) {
  const seen = watch(page);
  const response = await open();
  // The work the pages queue for the load (charts, icons) runs within the load event.
  await page.waitForLoadState('load');
  const status = response ? response.status() : 0;
  expect(status === expectStatus, `${name}: answered ${status}`);
  for (const problem of await layoutProblems(page)) {
    expect(false, `${name}: ${problem}`);
  }
  for (const problem of await scrollProblems(page)) {
    expect(false, `${name}: ${problem}`);
  }
  expect(seen.errors.length === 0, `${name}: script errors: ${seen.errors.join('; ')}`);
  expect(seen.badFiles.length === 0, `${name}: files not answered 200: ${seen.badFiles.join(', ')}`);
  await screenshot(page, name);
  page.removeAllListeners('pageerror');
  page.removeAllListeners('response');
  page.removeAllListeners('requestfailed');
}

await runInBrowser({ viewport: { width: 1280, height: 900 } }, async (page) => {
  await logIn(page, address, password);
  await page.waitForSelector('#side-menu', { state: 'visible', timeout: 30000 });
  const menuPaths = await listMenuPaths(page);
  check(menuPaths.length >= 11, 'the menu lists ' + menuPaths.join(' '));

  // Every page of the menu, then the log module's forms as Add opens them; the screenshots' names
  // end with the suffix.
  const visitEveryPage = async (suffix) => {
    for (const menuPath of menuPaths) {
      await visit(page, (menuPath.slice(1) || 'status') + suffix, () => page.goto(address + menuPath, { timeout: 30000 }));
    }
    for (const [list, form] of [['/log', 'setlog'], ['/filter', 'setfilter']]) {
      await page.goto(address + list, { timeout: 30000 });
      await visit(page, form + '-add' + suffix, () => Promise.all([
        page.waitForNavigation({ timeout: 30000 }), page.click('input[name=ui_add]')]).then(([response]) => response));
    }
  };
  await visitEveryPage('');
  // The filter form colours its alert-level options.
  const colours = await page.$$eval('select[name=VeltoAlertLevel] option', (options) => options.map(
    (option) => option.className + ' ' + window.getComputedStyle(option).backgroundColor));
  expect(colours.length === 5 && new Set(colours.map((text) => text.split(' ').slice(1).join(' '))).size === 5,
    'the alert-level options are not told apart: ' + colours.join(', '));

  // The statistics page draws a chart with value labels for each destination.
  await page.goto(address + '/stats', { timeout: 30000 });
  await page.waitForLoadState('load');
  const sections = await page.$$eval('.destination-section',
    (found) => found.map((section) => section.id.replace(/-section$/, '')));
  expect(sections.length >= 2, 'statistics: destinations listed: ' + sections.join(' '));
  for (const id of sections) {
    const drawn = await page.locator(`#${id}_chart svg path`).count();
    const labels = await page.locator(`#${id}_y_axis svg text`).allTextContents();
    expect(drawn > 0, `statistics: no chart for ${id}`);
    expect(labels.length > 0 && labels.every((label) => /^[0-9.]*[kMGTB]?B$/.test(label)),
      `statistics: value labels of ${id}: ${labels.join(' ')}`);
  }
  const links = await page.$$eval('.goto-bar a', (found) => found.map((link) => link.textContent + ' ' + link.getAttribute('href')));
  // Each destination is named by its group in the configuration.
  expect(links.length === sections.length && links.includes('Destination 1 #Destination1-section') &&
    links.includes('File Destination 1 #FileDestination1-section'), 'statistics: the "Go to" links: ' + links.join(', '));

  // A day's history (a test has only minutes of it): the page is served with a longer plot for the
  // first destination, whose chart then gets the range slider and its range text.
  await page.route('**/stats', async (route) => {
    const response = await route.fetch();
    const start = Math.floor(Date.now() / 1000) - 12 * 300;
    const points = Array.from({ length: 13 }, (_, i) => `{ x: ${start + i * 300}, y: ${100 + i * 10}}`).join(',');
    const body = (await response.text()).replace(
      /destinations\.push\(\{ id: 'Destination1', name: 'Destination 1', plot: \[[^\]]*\] \}\);/,
      `destinations.push({ id: 'Destination1', name: 'Destination 1', plot: [${points}] });`);
    await route.fulfill({ response, body });
  });
  await visit(page, 'stats-history', () => page.goto(address + '/stats', { timeout: 30000 }));
  const range = await page.getAttribute('#Destination1_slider', 'data-range');
  expect(/^\d\d:\d\d to \d\d:\d\d$/.test(range || ''), 'statistics: the range slider has no range text: ' + range);
  expect(await page.locator('#Destination1_slider svg').count() >= 1, 'statistics: no range slider');
  await page.unroute('**/stats');

  // The smaller screens an administrator may have, and a taller one: the same pages and checks.
  for (const size of [{ width: 1024, height: 768 }, { width: 1280, height: 1024 }]) {
    await page.setViewportSize(size);
    await visitEveryPage('-' + size.width + 'x' + size.height);
  }
  await page.setViewportSize({ width: 1280, height: 900 });

  // An address the console does not serve: a 404 inside the frame.
  await visit(page, 'not-found', () => page.goto(address + '/no-such-page', { timeout: 30000 }), 404);
  expect((await page.textContent('h1')).includes('Page Not Found'), 'the 404 page has no heading');

  // The restart from the menu, with a page caught in the restart's window: its HTML came before the
  // restart, its script is held until the restart is under way. A file answered by the new console
  // (it redirects a browser without a login), or not answered at all while the consoles change, means
  // the window had closed: nothing to judge then, unless the old console refused a file (503).
  const windowClosed = (bad) => !bad.some((text) => text.startsWith('503')) &&
    bad.some((text) => text.startsWith('302') || text.startsWith('failed'));
  const context = page.context();
  const caught = await context.newPage();
  const caughtSeen = watch(caught);
  let held = null;
  const holding = new Promise((resolve) => {
    caught.route('**/libs_with_rickshaw.js', (route) => {
      held = route;
      resolve();
    });
  });
  const caughtLoad = caught.goto(address + '/status', { timeout: 60000 });
  await holding;

  await page.goto(address + '/status', { timeout: 30000 });
  const restartSeen = watch(page);
  const styleAnswers = [];
  page.on('response', (response) => {
    if (new URL(response.url()).pathname === '/style.css') {
      styleAnswers.push(response.status());
    }
  });
  await Promise.all([page.waitForNavigation({ timeout: 30000 }), page.click('text=Restart Service')]);
  await held.continue();
  await caught.unroute('**/libs_with_rickshaw.js');
  await caughtLoad;
  await caught.waitForLoadState('load');

  check((await page.title()) === 'Applying Settings!', 'no "Applying Settings!" page: ' + (await page.title()));
  await page.waitForLoadState('load');
  if (!windowClosed(restartSeen.badFiles)) {
    const box = await page.evaluate(() => {
      const style = window.getComputedStyle(document.querySelector('.restart-box'));
      return { background: style.backgroundColor, width: document.querySelector('.restart-box').getBoundingClientRect().width };
    });
    expect(box.background === 'rgb(255, 255, 255)' && box.width < 1280, 'the waiting page has no style: ' + JSON.stringify(box));
    expect(restartSeen.badFiles.length === 0, 'the waiting page: files not answered 200: ' + restartSeen.badFiles.join(', '));
  }
  await screenshot(page, 'restart');
  if (!windowClosed(caughtSeen.badFiles)) {
    expect(await caught.isVisible('#side-menu'), 'a page loaded during the restart has no menu');
    expect(caughtSeen.badFiles.length === 0, 'a page loaded during the restart: files not answered 200: ' +
      caughtSeen.badFiles.join(', '));
    expect(caughtSeen.errors.length === 0, 'a page loaded during the restart: script errors: ' + caughtSeen.errors.join('; '));
    await screenshot(caught, 'during-restart');
  } else {
    console.log('the restart window closed before the held script was asked for');
  }
  page.removeAllListeners('response');
  page.removeAllListeners('requestfailed');
  page.removeAllListeners('pageerror');

  // The new console comes up with its login page.
  let newConsole = false;
  const deadline = Date.now() + 60000;
  while (!newConsole && Date.now() < deadline) {
    const response = await caught.goto(address + '/status', { timeout: 30000 }).catch(() => null);
    newConsole = response !== null && new URL(caught.url()).pathname === '/auth/login';
    if (!newConsole) {
      await caught.waitForTimeout(250);
    }
  }
  check(newConsole, 'the console did not come back after the restart');
  caught.removeAllListeners('response');
  caught.removeAllListeners('requestfailed');
  caught.removeAllListeners('pageerror');
  await logIn(caught, address, password);
  await visit(caught, 'after-restart', () => caught.goto(address + '/status', { timeout: 30000 }));

  if (failures.length > 0) {
    throw new Error(failures.join('\n'));
  }
});
