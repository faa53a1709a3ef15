// The configuration page in headless Chromium: filling and saving the form, the switch to
// French across the pages, values that hold markup characters, and the link restart.
import assert from 'node:assert/strict';
import { after, afterEach, before, describe, test } from 'node:test';
import { Agent, RelaySim, launchBrowser, readConf } from './harness.mjs';

// Alerts, labels, button, title, menu and field values as the page shows them.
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

// Fills the form with `fields` (id to value; "lang" is the select) and submits it.
async function saveForm(page, fields) {
  for (const [id, value] of Object.entries(fields)) {
    if (id === 'lang') await page.selectOption('#lang', value);
    else await page.fill(`#${id}`, value);
  }
  // The answer comes back to the same URL, so wait for a new, fully loaded document.
  await page.evaluate(() => {
    window.before_save = true;
  });
  await page.click('button[name="action"]');
  await page.waitForFunction(() => !window.before_save && document.readyState === 'complete');
}

const english_menu = [
  ['', ' Home'],
  ['active', ' Configuration'],
  ['', ' Log'],
];

describe('configuration page', () => {
  let browser;
  let sim;
  let agent;
  let page;

  before(async () => {
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
  });
  afterEach(async () => {
    await page?.close();
    await agent?.stop();
    await sim?.stop();
  });

  async function openConnected() {
    sim = await RelaySim.start();
    agent = await Agent.start({ relay_port: sim.port });
    await sim.waitForLine('Auth: ', { also: [agent] });
    page = await browser.newPage();
    await page.goto(`${agent.url}config/`);
  }

  test('a save in French shows the French page, writes the file and reaches the home page', async () => {
    await openConnected();
    assert.deepEqual(await configView(page), {
      alerts: [],
      title: 'Configuration',
      menu: english_menu,
      labels: ['Account', 'Pallumet user', 'Pallumet API key', 'Store id', 'Language'],
      save: 'Save',
      values: ['acme', 'printer-bot', '', '7', 'en'],
      api_key_type: 'password',
    });
    // The saved key stays out of the page; an empty field on save keeps it.
    assert.equal((await page.content()).includes('k-123'), false);

    // Only the language changes (the blanks around the account are trimmed): no restart.
    await saveForm(page, { account: '  acme ', lang: 'fr' });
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
      values: ['acme', 'printer-bot', '', '7', 'fr'],
      api_key_type: 'password',
    });
    const conf = readConf(agent.conf_file);
    assert.deepEqual(
      [conf.Account, conf.Auth.User, conf.Auth.API_key, conf.Id, conf.Lang],
      ['acme', 'printer-bot', 'k-123', '7', 'fr'],
    );
    assert.deepEqual(conf.Server, { Host: '127.0.0.1', Port: String(sim.port), Secure: 'no' });

    // The home page speaks French too, over the link that stayed up.
    await page.goto(agent.url);
    await page.waitForFunction(
      (text) => document.querySelector('#app_container > div')?.textContent === text,
      `Connecté: ${sim.address}`,
      { timeout: 10000, polling: 50 },
    );
    assert.equal(await page.locator('#app_container button[name="action"]').textContent(), 'Déconnecter');
    assert.equal(await page.locator('.page_header').textContent(), 'État');
  });

  test('a save of a new user restarts the link, and markup in the name stays text', async () => {
    await openConnected();
    const sim_lines_before = sim.lines.length;
    const user = `ops & <b>"night"</b> 'shift'`;
    await saveForm(page, { user });

    const view = await configView(page);
    assert.deepEqual(view.alerts, [['alert alert-success mb-md', 'Configuration saved!']]);
    assert.deepEqual(view.values, ['acme', user, '', '7', 'en']);
    assert.deepEqual(view.menu, english_menu);
    assert.equal(await page.locator('#app_container b').count(), 0);
    assert.equal(readConf(agent.conf_file).Auth.User, user);

    // The relay sees the old connection end and a new one authenticate as the new user.
    const restarted = await sim.waitForLine(/^Auth: /, { from: sim_lines_before, also: [agent] });
    assert.equal(JSON.parse(restarted.slice('Auth: '.length)).auth.user, user);
    assert.ok(sim.lines.slice(sim_lines_before).includes('Agent sent close 1000'), sim.output());
  });
});
