// One step on the log module's console pages of a running agent in Debian's headless Chromium: log in,
// change a log source or a filter through its pages and apply the change from the menu, or check the
// recent-events page.
//
//   node log-pages.mjs <console address> <password> add-source <directory> <expected file name>
//   node log-pages.mjs <console address> <password> add-filter <exclude term>
//   node log-pages.mjs <console address> <password> move-filter-up <term>
//   node log-pages.mjs <console address> <password> delete-filter <term>
//   node log-pages.mjs <console address> <password> events <text of one event>
//
// Exits 0 when every check held; otherwise prints what failed and exits 1.
import { check, commandLine, logIn, runInBrowser } from './console-session.mjs';

const [address, password, step, ...args] = commandLine(
  'log-pages.mjs <address> <password> <step> [arguments]', 3);

async function submit(page, selector) {
  await Promise.all([page.waitForNavigation({ timeout: 30000 }), page.click(selector)]);
}

async function apply(page) {
  await Promise.all([
    page.waitForNavigation({ timeout: 30000 }),
    page.click('text=Apply Configuration & Restart Service'),
  ]);
  check(new URL(page.url()).pathname === '/restart', 'the apply entry did not post to /restart: ' + page.url());
}

// The row of the filter table whose search term is the text.
function filterRow(page, term) {
  return page.locator('table.orvane-filter-configuration-table tbody tr', { hasText: term });
}

await runInBrowser({}, async (page, pageErrors) => {
  await logIn(page, address, password);

  if (step === 'add-source') {
    const [directory, fileName] = args;
    await page.goto(address + '/log', { timeout: 30000 });
    await submit(page, 'input[name=ui_add]');
    check(new URL(page.url()).pathname === '/setlog', 'Add did not open the form: ' + page.url());
    check(await page.isDisabled('input[name=number_of_files]'), 'the number of files is editable for all files');
    await page.fill('input[name=str_log_name]', directory);
    await page.fill('input[name=str_log_format]', '*.log');
    await submit(page, 'input[name=ui_ChangeConfiguration]');
    check(new URL(page.url()).pathname === '/log', 'the save did not return to the list: ' + page.url());
    check((await page.textContent('body')).includes('Log configuration updated successfully'), 'no success notice');
    const row = page.locator('table.orvane-log-configuration-table tbody tr', { hasText: directory });
    check((await row.count()) === 1, 'the new source is not listed');
    // The matching files come from the watch the form made at once.
    check((await row.locator('span.matching-files').textContent()).includes(fileName),
      'the matching files do not name ' + fileName);
    check((await row.locator('span.message').first().textContent()).includes('1 matching'), 'no "1 matching" summary');
    await row.locator('button.view-files').first().click();
    check(await page.isVisible('.file-list-viewer .content >> text=' + fileName), 'the file list does not open');
    await page.click('.close-overlay');
    await apply(page);
  } else if (step === 'add-filter') {
    const [term] = args;
    await page.goto(address + '/filter', { timeout: 30000 });
    await submit(page, 'input[name=ui_add]');
    check(new URL(page.url()).pathname === '/setfilter', 'Add did not open the filter form: ' + page.url());
    await page.fill('input[name=str_match]', term);
    await page.check('input[name=str_match_type][value="1"]');
    await page.selectOption('select[name=VeltoAlertLevel]', '3');
    await submit(page, 'input[name=ui_ChangeConfiguration]');
    check(new URL(page.url()).pathname === '/filter', 'the save did not return to the list: ' + page.url());
    const row = filterRow(page, term);
    check((await row.count()) === 1, 'the new filter is not listed');
    check((await row.textContent()).includes('Exclude'), 'the new filter does not exclude');
    check((await row.getAttribute('class')) === 'row-PRIORITY', 'the row is not marked PRIORITY');
    await apply(page);
  } else if (step === 'move-filter-up') {
    const [term] = args;
    await page.goto(address + '/filter', { timeout: 30000 });
    await submit(page, 'table.orvane-filter-configuration-table tbody tr:has-text("' + term + '") input[value=Up]');
    const first = page.locator('table.orvane-filter-configuration-table tbody tr').first();
    check((await first.textContent()).includes(term), 'the filter did not move to the top');
    await apply(page);
  } else if (step === 'delete-filter') {
    const [term] = args;
    await page.goto(address + '/filter', { timeout: 30000 });
    await submit(page, 'table.orvane-filter-configuration-table tbody tr:has-text("' + term + '") input[value=Delete]');
    check((await filterRow(page, term).count()) === 0, 'the filter is still listed');
    check((await page.textContent('body')).includes('The log filter has been removed'), 'no removal notice');
    await apply(page);
  } else if (step === 'events') {
    const [text] = args;
    const first = await page.goto(address + '/eventlog', { timeout: 30000 });
    check(first.headers()['refresh'] === '15;url=/eventlogAutoRefresh', 'Refresh header: ' + first.headers()['refresh']);
    const rows = page.locator('table.latest-events tbody tr', { hasText: text });
    check((await rows.count()) === 1, 'the event is not shown once: ' + (await rows.count()));
    check((await rows.first().getAttribute('class')).includes('is-new'), 'the event is not marked new');
    // Shown as text: the event's markup made no element.
    check((await page.locator('table.latest-events b').count()) === 0, 'the event text became markup');
    await page.goto(address + '/eventlog', { timeout: 30000 });
    check((await rows.count()) === 1, 'the event is not shown again');
    check(!(await rows.first().getAttribute('class')).includes('is-new'), 'the event is still marked new');
  } else {
    throw new Error('unknown step ' + step);
  }
  check(pageErrors.length === 0, 'script errors: ' + pageErrors.join('; '));
});
