// One step on the log module's console pages of a running agent in Debian's headless Chromium: log in,
// change a log source or a filter through its pages and apply the change from the menu, or check the
// recent-events page.
//
//   node log-pages.mjs <console address> <password> add-source <directory> <expected file name>
//   node log-pages.mjs <console address> <password> add-filter <exclude term>
//   node log-pages.mjs <console address> <password> move-filter-up <term>
//   node log-pages.mjs <console address> <password> delete-filter <term>
//   node log-pages.mjs <console address> <password> events <text of one event>
//   node log-pages.mjs <console address> <password> wide-values <text cut from a page> <skipped id>...
//   node log-pages.mjs <console address> <password> not-applied <name of a filter row not applied>...
//
// The last two run at 1024x768: wide-values checks that "/log", "/filter" and the Replace form of each
// skipped entry named ("Log3", "Filter2") fit the window with every cut value shown whole as well, and
// that a page holding the text cut from it shows it whole once its cut values are opened; not-applied
// checks that the filters not applied stand in a table of their own, each with its reason on a line of
// its own that begins with the name given, and that no word of either filter table breaks inside.
//
// Exits 0 when every check held; otherwise prints what failed and exits 1.
import { layoutProblems } from './console-layout.mjs';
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

// The problems of the page at 1024 px: the shared layout checks and a page wider than the window,
// first as it loads, then with every cut value opened as the administrator opens it (one click each).
// A page whose text holds `cut` shows it whole once opened.
async function windowProblems(page, name, cut) {
  const problems = [];
  for (const opened of [false, true]) {
    const state = opened ? ' with its cut values opened' : '';
    if (opened) {
      // A click on each summary, where it is: the page may grow far taller than the window as each opens.
      for (const summary of await page.$$('details:not([open]) > summary')) {
        await summary.dispatchEvent('click');
      }
    }
    for (const problem of await layoutProblems(page)) {
      problems.push(`${name}${state}: ${problem}`);
    }
    const width = await page.evaluate(() => document.documentElement.scrollWidth);
    if (width > 1024) {
      problems.push(`${name}${state} is ${width} px wide`);
    }
  }
  if (cut && (await page.textContent('body')).includes(cut) &&
      !(await page.evaluate((text) => document.body.innerText.includes(text), cut))) {
    problems.push(`${name} does not show its whole text once opened`);
  }
  return problems;
}

// The words (runs of letters and digits) of the elements' text that the layout broke across lines.
// Only a long run without a blank, marked as such (.long-run), may break anywhere.
async function brokenWords(page, selector) {
  return page.$$eval(selector, (roots) => {
    const broken = [];
    for (const root of roots) {
      const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        if (node.parentElement.closest('.long-run')) {
          continue;
        }
        for (const word of node.textContent.matchAll(/[\p{L}\p{N}]+/gu)) {
          const range = document.createRange();
          range.setStart(node, word.index);
          range.setEnd(node, word.index + word[0].length);
          const lines = new Set([...range.getClientRects()].map((box) => Math.round(box.bottom)));
          if (lines.size > 1) {
            broken.push(word[0]);
          }
        }
      }
    }
    return broken;
  });
}

const atWindowWidth = step === 'wide-values' || step === 'not-applied';
await runInBrowser(atWindowWidth ? { viewport: { width: 1024, height: 768 } } : {}, async (page, pageErrors) => {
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
  } else if (step === 'wide-values') {
    const [cut, ...skipped] = args;
    const failures = [];
    // Each page on its own: one the browser cannot lay out in time is a failure of that page.
    const visit = async (name, open) => {
      try {
        await open();
        failures.push(...await windowProblems(page, name, cut));
      } catch (error) {
        failures.push(`${name}: ${String(error).split('\n')[0]}`);
      }
    };
    for (const list of ['/log', '/filter']) {
      await visit(list, () => page.goto(address + list, { timeout: 30000 }));
    }
    for (const id of skipped) {
      await visit('the Replace form of ' + id, async () => {
        const list = id.startsWith('Log') ? '/log' : '/filter';
        await page.goto(address + list, { timeout: 30000 });
        await submit(page, `input[name="replace-${id}"]`);
        const form = list === '/log' ? '/setlog' : '/setfilter';
        check(new URL(page.url()).pathname === form, `the Replace did not open its form: ${page.url()}`);
        check((await page.textContent('.replaced-entry')).includes(id), 'the form does not name ' + id);
      });
    }
    check(failures.length === 0, failures.join('\n'));
  } else if (step === 'not-applied') {
    const names = args;
    await page.goto(address + '/filter', { timeout: 30000 });
    const failures = await windowProblems(page, '/filter');
    const active = 'table.orvane-filter-configuration-table';
    if ((await page.locator(`${active} .skipped-reason`).count()) !== 0) {
      failures.push('filters not applied are listed under the active ones');
    }
    const apart = page.locator('table.not-applied-entries');
    if ((await apart.count()) === 1) {
      const heading = await apart.evaluate((table) => table.previousElementSibling?.textContent || '');
      if (!heading.includes('not applied')) {
        failures.push('the table of the filters not applied has no heading of its own: ' + heading);
      }
    } else {
      failures.push('the filters not applied have no table of their own');
    }
    // Each reason takes a line of the table's whole width.
    const reasons = await page.locator('.skipped-reason').evaluateAll((cells) => cells.map((cell) => ({
      text: cell.textContent.trim(),
      share: cell.getBoundingClientRect().width / cell.closest('table').getBoundingClientRect().width,
      alone: cell.parentElement.children.length === 1,
    })));
    for (const reason of reasons) {
      if (!reason.alone || reason.share < 0.95) {
        failures.push(`the reason is not on a line of its own: ${reason.text.slice(0, 80)}`);
      }
    }
    for (const name of names) {
      const rows = reasons.filter((reason) => reason.text.startsWith(name + ' ')).length;
      if (rows !== 1) {
        failures.push(`${rows} reasons begin with "${name}"`);
      }
    }
    const broken = await brokenWords(page, `${active}, table.not-applied-entries`);
    if (broken.length > 0) {
      failures.push('words broken inside: ' + broken.join(' '));
    }
    check(failures.length === 0, failures.join('\n'));
  } else {
    throw new Error('unknown step ' + step);
  }
  check(pageErrors.length === 0, 'script errors: ' + pageErrors.join('; '));
});
