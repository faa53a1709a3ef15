// The configuration page in headless Chromium: filling and saving the form, the switch to
// French across the pages, and values that hold markup characters.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { Agent, RelaySim, launchBrowser, readConf } from './harness.mjs';

// Labels, button, title and menu entry as the page shows them.
function configView(page) {
  return page.evaluate(() => {
    const label = (id) => document.querySelector(`label[for="${id}"]`)?.textContent ?? null;
    return {
      alerts: [...document.querySelectorAll('#app_container .alert')].map((a) => [a.className, a.textContent]),
      title: document.querySelector('.page_header')?.textContent ?? null,
      menu: [...document.querySelectorAll('nav li')].map((li) => [li.className, li.querySelector('a')?.textContent]),
      labels: ['account', 'user', 'api_key', 'store_id', 'lang'].map(label),
      save: document.querySelector('button[name="action"]')?.textContent ?? null,
      values: ['account', 'user', 'api_key', 'store_id', 'lang'].map((id) => document.getElementById(id)?.value),
      api_key_type: document.getElementById('api_key')?.type,
    };
  });
}

describe('configuration page', () => {
  let browser;
  let sim;
  let agent;

  before(async () => {
    sim = await RelaySim.start();
    [agent, browser] = await Promise.all([Agent.start({ relay_port: sim.port }), launchBrowser()]);
  });
  after(async () => {
    await browser?.close();
    await agent?.stop();
    await sim?.stop();
  });

  test('a save in French shows the French page, writes the file and reaches the home page', async () => {
    const page = await browser.newPage();
    await page.goto(`${agent.url}config/`);
    assert.deepEqual(await configView(page), {
      alerts: [],
      title: 'Configuration',
      menu: [
        ['', ' Home'],
        ['active', ' Configuration'],
        ['', ' Log'],
      ],
      labels: ['Account', 'Pallumet user', 'Pallumet API key', 'Store id', 'Language'],
      save: 'Save',
      values: ['acme', 'printer-bot', '', '7', 'en'],
      api_key_type: 'password',
    });
    // The saved key stays out of the page; an empty field on save keeps it.
    assert.equal((await page.content()).includes('k-123'), false);

    // Surrounding blanks are trimmed; markup characters must come back as the same text. The
    // key field is left empty.
    const user = `ops & <b>"night"</b> 'shift'`;
    const sim_lines_before = sim.lines.length;
    await page.fill('#account', '  acme-2 ');
    await page.fill('#user', user);
    await page.fill('#store_id', '12');
    await page.selectOption('#lang', 'fr');
    // The answer comes back to the same URL, so wait for a new, fully loaded document.
    await page.evaluate(() => {
      window.before_save = true;
    });
    await page.click('button[name="action"]');
    await page.waitForFunction(() => !window.before_save && document.readyState === 'complete');

    assert.deepEqual(await configView(page), {
      alerts: [['alert alert-success mb-md', 'Paramétrage enregistré!']],
      title: 'Paramétrage',
      menu: [
        ['', ' Home'],
        ['active', ' Paramétrage'],
        ['', ' Log'],
      ],
      labels: ['Libellé du compte', 'Utilisateur Pallumet', 'Clé API Pallumet', 'Id boutique', 'Langue'],
      save: 'Valider',
      values: ['acme-2', user, '', '12', 'fr'],
      api_key_type: 'password',
    });
    assert.equal(await page.locator('#app_container b').count(), 0);
    assert.equal((await page.content()).includes('k-123'), false);

    const conf = readConf(agent.conf_file);
    assert.deepEqual(
      [conf.Account, conf.Auth.User, conf.Auth.API_key, conf.Id, conf.Lang],
      ['acme-2', user, 'k-123', '12', 'fr'],
    );
    assert.deepEqual(conf.Server, { Host: '127.0.0.1', Port: String(sim.port), Secure: 'no' });

    // The new identity restarted the link; the home page now speaks French.
    await sim.waitForLine('Auth: {"account":"acme-2"', { from: sim_lines_before, also: [agent] });
    await page.goto(agent.url);
    await page.waitForFunction(
      (text) => document.querySelector('#app_container > div')?.textContent === text,
      `Connecté: ${sim.address}`,
      { timeout: 10000, polling: 50 },
    );
    assert.equal(await page.locator('#app_container button[name="action"]').textContent(), 'Déconnecter');
    assert.equal(await page.locator('.page_header').textContent(), 'État');
    await page.close();
  });
});
