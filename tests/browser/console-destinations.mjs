// Adds a TCP destination and a file output through the destinations page of a running agent's web
// console in Debian's headless Chromium, checks the page's script (protocol and delimiter selects,
// the stored key kept off the page), the pending notice, and applies the changes. A file output whose
// name the file system would not take is refused first, by its field.
//
//   node console-destinations.mjs <console address> <password> <collector port> <file path> <output directory>
//
// Exits 0 when every check held; otherwise prints what failed and exits 1.
import path from 'node:path';
import { check, commandLine, logIn, runInBrowser } from './console-session.mjs';

const [address, password, collectorPort, filePath, outputDirectory] = commandLine(
  'console-destinations.mjs <address> <password> <collector port> <file path> <output directory>', 5);

await runInBrowser({ viewport: { width: 1280, height: 900 } }, async (page, pageErrors) => {
  page.on('dialog', (dialog) => dialog.dismiss());

  await logIn(page, address, password);
  await page.goto(address + '/network', { timeout: 30000 });
  check((await page.textContent('h1')).includes('Destination Configuration'), 'no destinations page');

  // A name of 300 bytes: more than a file system takes once the output adds the date to it.
  const overLong = path.join(path.dirname(filePath), 'n'.repeat(296) + '.log');
  await page.fill('#FileOutput1_FILENAME', overLong);
  await Promise.all([page.waitForNavigation({ timeout: 30000 }), page.click('input[name=ui_submit]')]);
  const refusal = await page.textContent('body');
  check(refusal.includes('FileOutput1_FILENAME: Invalid File Output - the name of the file has more than 235 bytes'),
    'the over-long file name is not refused by its field');
  check(!refusal.includes('Configuration Settings updated successfully'), 'the over-long file name was taken');
  await page.goto(address + '/network', { timeout: 30000 });
  check((await page.inputValue('#FileOutput1_FILENAME')) === '', 'the over-long file name was stored');
  check(await page.locator('#FileOutput2_FILENAME').count() === 0, 'the over-long file name made a row');

  // The empty row: the key field is off until TLS_AUTH is chosen, the custom delimiter until "Custom".
  const key = page.locator('#NetworkOutput2_PROTOCOL_TLSAUTHKEY');
  check(await key.isDisabled(), 'the key field of the empty row is enabled for UDP');
  check((await key.inputValue()) === 'Default Authentication Key', 'the empty row shows a key');
  await page.selectOption('#NetworkOutput2_PROTOCOL', 'TLS_AUTH');
  check(await key.isEnabled(), 'choosing TLS_AUTH does not enable the key field');
  await page.selectOption('#NetworkOutput2_PROTOCOL', 'TCP');
  check(await key.isDisabled(), 'leaving TLS_AUTH does not disable the key field');
  const custom = page.locator('#NetworkOutput2_DELIMITER_CUSTOM');
  check(await custom.isDisabled(), 'the custom delimiter is enabled for TAB');
  await page.selectOption('#NetworkOutput2_DELIMITER', { index: 4 });
  check(await custom.isEnabled(), 'choosing Custom does not enable the custom delimiter');
  await page.selectOption('#NetworkOutput2_DELIMITER', { index: 0 });

  await page.fill('#NetworkOutput2_DNSNAME', '127.0.0.1');
  await page.fill('#NetworkOutput2_PORT', collectorPort);
  await page.fill('#FileOutput1_FILENAME', filePath);
  await page.selectOption('#FileOutput1_FORMAT', 'JSON');
  await Promise.all([page.waitForNavigation({ timeout: 30000 }), page.click('input[name=ui_submit]')]);

  check(new URL(page.url()).pathname === '/network', 'the post did not come back to the page: ' + page.url());
  const text = await page.textContent('body');
  check(text.includes('Configuration Settings updated successfully'), 'no success notice');
  check(text.includes('Changes have been updated but not yet applied'), 'no pending notice');
  check((await page.inputValue('#NetworkOutput2_DNSNAME')) === '127.0.0.1', 'the new destination is not shown');
  check((await page.inputValue('#NetworkOutput2_PORT')) === collectorPort, 'the new port is not shown');
  check((await page.inputValue('#FileOutput1_FILENAME')) === filePath, 'the new file output is not shown');
  check(await page.locator('#NetworkOutput3_DNSNAME').count() === 1, 'no new empty network row');
  check(await page.locator('#FileOutput2_FILENAME').count() === 1, 'no new empty file row');
  check(await page.isVisible('text=Apply Configuration & Restart Service'), 'the pending menu entry is missing');
  await page.screenshot({ path: path.join(outputDirectory, 'console-destinations.png'), fullPage: true });
  check(pageErrors.length === 0, 'script errors: ' + pageErrors.join('; '));

  await Promise.all([page.waitForNavigation({ timeout: 30000 }),
    page.click('text=Apply Configuration & Restart Service')]);
  check(new URL(page.url()).pathname === '/restart', 'applying did not reach the restart page: ' + page.url());
});
