// The log page in headless Chromium: new lines appear without a reload, log text is shown as
// text and never as markup, and the page survives the agent going away.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { after, afterEach, before, describe, test } from 'node:test';
import { Agent, launchBrowser, makeTempDir } from './harness.mjs';

// Waits until #app_container's text contains `needle`.
async function waitForLogText(page, needle, timeout = 8000) {
  try {
    await page.waitForFunction(
      (needle) => document.getElementById('app_container')?.textContent.includes(needle),
      needle,
      { timeout, polling: 50 },
    );
  } catch (error) {
    const now = await page.locator('#app_container').innerHTML();
    throw new Error(`log never showed ${JSON.stringify(needle)}; it holds ${now}`, { cause: error });
  }
}

describe('log page', () => {
  let browser;
  let page;
  let agent;

  before(async () => {
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
  });
  afterEach(async () => {
    await page?.close();
    await agent?.stop();
  });

  test('shows a new line at the next poll, as text even when it looks like markup', async () => {
    // The configuration path lands in the log line about the empty account, so a directory
    // named like an element puts markup into the log.
    const dir = path.join(makeTempDir(), '<img src=x onerror=window.injected=1>');
    mkdirSync(dir);
    agent = await Agent.start({ account: '', dir });
    const refusal = `Account name empty. Not starting. Check ${agent.conf_file}.`;

    page = await browser.newPage();
    await page.goto(`${agent.url}log/`);
    await page.evaluate(() => {
      window.loaded_once = true;
    });
    await waitForLogText(page, refusal);
    assert.equal(await page.locator('.page_header').textContent(), 'Logs');
    assert.equal(await page.locator('li.active a').getAttribute('href'), '/log/');

    // A save from another tab adds "Configuration saved." to the log.
    const other = await browser.newPage();
    await other.goto(`${agent.url}config/`);
    const saved = await other.evaluate(() =>
      new HTTPRequest('/config/').postForm(
        { action: 'save_config', account: 'acme', user: 'u', api_key: 'k', store_id: '7', lang: 'en' },
        {},
        'text',
      ),
    );
    assert.equal(saved.error, 0);
    await other.close();

    await waitForLogText(page, 'Configuration saved.');
    const lines = await page.evaluate(() => ({
      text: document.getElementById('app_container').innerText,
      elements: [...document.querySelectorAll('#app_container *')].map((e) => e.tagName),
      injected: window.injected ?? null,
      same_document: window.loaded_once === true,
    }));
    assert.equal(lines.same_document, true);
    assert.equal(lines.injected, null);
    assert.deepEqual([...new Set(lines.elements)].sort(), ['BR', 'DIV']);
    const shown = lines.text.split('\n').filter((line) => line !== '');
    const refusal_at = shown.findIndex((line) => line.endsWith(refusal));
    const saved_at = shown.findIndex((line) => line.endsWith('] Configuration saved.'));
    assert.ok(refusal_at >= 0 && saved_at > refusal_at, shown.join('\n'));
    assert.match(shown[saved_at], /^\[.+\] Configuration saved\.$/);
  });

  test('polls the address the page was opened with when the panel listens on every interface', async () => {
    agent = await Agent.start({ account: '', panel_host: '' });
    page = await browser.newPage();
    await page.goto(`${agent.url}log/`);
    await page.evaluate(() => {
      window.loaded_once = true;
    });
    await waitForLogText(page, 'Account name empty.');
    // A line added after the page was drawn arrives through the poll.
    await page.evaluate(() =>
      new HTTPRequest('/config/').postForm(
        { action: 'save_config', account: 'acme', user: 'u', api_key: 'k', store_id: '7', lang: 'en' },
        {},
        'text',
      ),
    );
    await waitForLogText(page, 'Configuration saved.');
    assert.equal(await page.evaluate(() => window.loaded_once), true);
  });

  test('shows "Request error" while the agent is down and the log once it is back', async () => {
    agent = await Agent.start({ account: '' });
    page = await browser.newPage();
    await page.goto(`${agent.url}log/`);
    await waitForLogText(page, 'Account name empty.');

    await agent.stop('SIGINT');
    await page.waitForSelector('#app_container > div.alert.alert-danger', { timeout: 8000 });
    assert.equal(await page.locator('#app_container').textContent(), 'Request error');

    agent = await agent.restart();
    await waitForLogText(page, 'Account name empty.');
    assert.equal(await page.locator('#app_container .alert').count(), 0);
  });
});
