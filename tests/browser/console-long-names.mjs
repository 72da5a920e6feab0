// Visits every page of a running agent's console in Debian's headless Chromium at 1024x768 while a
// file destination writes to a long path, with the layout checks of every page (no horizontal
// overflow of the page or of its card among them). The recent-events and statistics pages must show
// the path whole. Saves a screenshot of each page.
//
//   node console-long-names.mjs <console address> <password> <file path> <output directory>
//
// Exits 0 when every check held; otherwise prints what failed and exits 1.
import path from 'node:path';
import { layoutProblems, menuPaths } from './console-layout.mjs';
import { check, commandLine, logIn, runInBrowser } from './console-session.mjs';

const [address, password, filePath, outputDirectory] = commandLine(
  'console-long-names.mjs <address> <password> <file path> <output directory>', 4);

await runInBrowser({ viewport: { width: 1024, height: 768 } }, async (page, pageErrors) => {
  await logIn(page, address, password);
  await page.waitForSelector('#side-menu', { state: 'visible', timeout: 30000 });
  const paths = await menuPaths(page);
  check(paths.includes('/eventlog') && paths.includes('/stats'), 'the menu lists ' + paths.join(' '));

  const failures = [];
  for (const menuPath of paths) {
    const name = menuPath.slice(1) || 'status';
    await page.goto(address + menuPath, { timeout: 30000 });
    await page.waitForLoadState('load');
    for (const problem of await layoutProblems(page)) {
      failures.push(`${name}: ${problem}`);
    }
    // The destination names the file it writes now: the path with the day before its extension.
    if (menuPath === '/eventlog' || menuPath === '/stats') {
      const text = await page.textContent('.content-wrapper');
      if (!text.includes(filePath.slice(0, filePath.lastIndexOf('.')))) {
        failures.push(`${name}: the path is not shown whole`);
      }
    }
    await page.screenshot({ path: path.join(outputDirectory, 'long-names-' + name + '.png'), fullPage: true });
  }
  check(pageErrors.length === 0, 'script errors: ' + pageErrors.join('; '));
  check(failures.length === 0, failures.join('\n'));
});
