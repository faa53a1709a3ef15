// The home page in headless Chromium: the live link status, the Connect and Disconnect buttons,
// and what the page shows while the agent is down.
import assert from 'node:assert/strict';
import { after, afterEach, before, describe, test } from 'node:test';
import { Agent, RelaySim, launchBrowser } from './harness.mjs';

// The button as the page script draws it into #app_container.
const action_button = '#app_container button[name="action"]';

// What the page shows now, read in one go.
function homeView(page) {
  return page.evaluate(() => {
    const container = document.getElementById('app_container');
    const line = container.querySelector(':scope > div');
    const button = container.querySelector('button[name="action"]');
    return {
      text: line?.textContent ?? null,
      line_class: line?.className ?? null,
      button: button && {
        text: button.textContent,
        value: button.value,
        class: button.className,
        type: button.type,
        disabled: button.disabled,
      },
      // Set by the test on the first load: still there means the page was never reloaded.
      same_document: window.loaded_once === true,
    };
  });
}

// Waits until the page shows the status line `text` with the button `button_value` (none: null).
async function waitForView(page, text, button_value, timeout = 8000) {
  try {
    await page.waitForFunction(
      ([text, value]) => {
        const container = document.getElementById('app_container');
        const line = container?.querySelector(':scope > div');
        const button = container?.querySelector('button[name="action"]');
        if (line?.textContent !== text) return false;
        return value === null ? button === null : button?.value === value;
      },
      [text, button_value],
      { timeout, polling: 50 },
    );
  } catch (error) {
    const view = await homeView(page);
    throw new Error(`page never showed ${text} / ${button_value}: ${JSON.stringify(view)}`, { cause: error });
  }
  return homeView(page);
}

const connected_view = (sim) => ({
  text: `Connected: ${sim.address}`,
  line_class: 'status status-connected text-bold',
  button: { text: 'Disconnect', value: 'stop', class: 'btn btn-danger', type: 'submit', disabled: false },
  same_document: true,
});
const disconnected_view = {
  text: 'Disconnected',
  line_class: 'status status-disconnected text-bold',
  button: { text: 'Connect', value: 'start', class: 'btn btn-info', type: 'submit', disabled: false },
  same_document: true,
};

describe('home page', () => {
  let browser;
  let page;
  let sim;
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
    await sim?.stop();
  });

  async function openConnected({ panel_host } = {}) {
    sim = await RelaySim.start();
    agent = await Agent.start({ relay_port: sim.port, panel_host });
    page = await browser.newPage();
    await page.goto(agent.url);
    await page.evaluate(() => {
      window.loaded_once = true;
    });
    const view = await waitForView(page, `Connected: ${sim.address}`, 'stop');
    assert.deepEqual(view, connected_view(sim));
  }

  test('shows the live status and redraws when the relay ends the link', async () => {
    await openConnected();

    // A close other than going-away ends the connect loop with the status "error".
    sim.command('close 1000');
    const view = await waitForView(page, 'Error', 'start');
    assert.deepEqual(view, {
      text: 'Error',
      line_class: 'status status-disconnected text-bold',
      button: { text: 'Connect', value: 'start', class: 'btn btn-info', type: 'submit', disabled: false },
      same_document: true,
    });
  });

  test('polls the address the page was opened with when the panel listens on every interface', async () => {
    await openConnected({ panel_host: '' });
    sim.command('close 1000');
    assert.equal((await waitForView(page, 'Error', 'start')).same_document, true);
  });

  test('Disconnect greys its button at once, stops the link, and Connect brings it back', async () => {
    await openConnected();
    const sim_lines_before = sim.lines.length;

    // The click handler runs inside click(), so the button's state right after it is the
    // state the user sees before any answer comes back.
    const pressed = await page.evaluate((selector) => {
      const button = document.querySelector(selector);
      button.click();
      return { disabled: button.disabled, class: button.className, still_there: button.isConnected };
    }, action_button);
    assert.deepEqual(pressed, { disabled: true, class: 'btn', still_there: true });

    await sim.waitForLine('Agent sent close 1000', { from: sim_lines_before, also: [agent] });
    await agent.waitForLine('STOP requested');
    assert.deepEqual(await waitForView(page, 'Disconnected', 'start'), disconnected_view);

    const sim_lines_stopped = sim.lines.length;
    await page.click(action_button);
    assert.deepEqual(await waitForView(page, `Connected: ${sim.address}`, 'stop'), connected_view(sim));
    await sim.waitForLine('Auth: {"account":"acme"', { from: sim_lines_stopped, also: [agent] });
  });

  test('shows the failure rows for odd answers and the live status again after them', async () => {
    await openConnected();

    // Answers the agent never gives, put in place of its status replies one after another.
    let answer = null;
    await page.route(agent.url, (route) => {
      const request = route.request();
      if (answer === null || !request.postData()?.includes('action=status')) return route.continue();
      return route.fulfill(answer);
    });
    const json = (status, body) => ({ status, contentType: 'text/plain', body: JSON.stringify(body) });
    const live = { answer: null, text: `Connected: ${sim.address}`, button: 'stop' };
    // After each failure row the live "connected" must be drawn again: a failed poll and a
    // reply without a status make the page forget the status it showed last.
    const cases = [
      // A button shown before stays under "Request error": the link can still be steered.
      { answer: json(500, { status: 'connected' }), text: 'Request error', button: 'stop' },
      live,
      { answer: { status: 200, body: '<!doctype html>' }, text: 'Bad server response', button: null },
      live,
      { answer: json(200, { status: 'rebooting' }), text: 'Unknown status', button: null },
      { answer: json(200, { ws_server: 'x' }), text: 'Unknown status', button: null },
      live,
    ];
    for (const c of cases) {
      answer = c.answer;
      const view = await waitForView(page, c.text, c.button);
      if (c === live) assert.deepEqual(view, connected_view(sim));
      else assert.equal(view.line_class, 'status status-disconnected text-bold', c.text);
    }
  });

  test('shows "Network error" while the agent is down and the live status once it is back', async () => {
    await openConnected();

    await agent.stop('SIGINT');
    const down = await waitForView(page, 'Network error', null);
    assert.equal(down.line_class, 'status status-disconnected text-bold');
    assert.equal(down.button, null);
    assert.equal(await page.locator('#app_container form').count(), 0);

    agent = await agent.restart();
    assert.deepEqual(await waitForView(page, `Connected: ${sim.address}`, 'stop'), connected_view(sim));
  });
});
