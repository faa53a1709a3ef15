// The request script /ajax.js as the pages use it: HTTPRequest's result codes and the bodies it
// sends, run inside a panel page in headless Chromium.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { Agent, freePort, launchBrowser } from './harness.mjs';

describe('request script', () => {
  let agent;
  let browser;
  let page;

  before(async () => {
    // No account: the link stays down and the panel is all there is.
    [agent, browser] = await Promise.all([Agent.start({ account: '' }), launchBrowser()]);
    page = await browser.newPage();
    // The configuration page loads /ajax.js and runs no script of its own.
    await page.goto(`${agent.url}config/`);
  });
  after(async () => {
    await browser?.close();
    await agent?.stop();
  });

  // Runs one HTTPRequest call in the page and returns what the result record holds.
  function callInPage(url, method, args) {
    return page.evaluate(
      async ([url, method, args]) => {
        const result = await new HTTPRequest(url)[method](...args);
        const body = result.body;
        return {
          keys: Object.keys(result).sort(),
          error: result.error,
          body_kind: body instanceof Error ? body.name : typeof body,
          body: body instanceof Error ? String(body) : body,
          response_status: result.response === null ? null : result.response.status,
        };
      },
      [url, method, args],
    );
  }

  test('settles to code 0 with the parsed JSON of a success answer', async () => {
    const result = await callInPage('/', 'postForm', [{ ajax: 1, action: 'status' }, {}, 'json']);
    assert.deepEqual(result.keys, ['body', 'error', 'response']);
    assert.equal(result.error, 0);
    assert.equal(result.response_status, 200);
    assert.equal(result.body.status, 'error'); // the empty account refused the start
    assert.equal(result.body.ws_server, `ws://127.0.0.1:${agent.relay_port}/ws/`);
  });

  test('get without a type decodes plain text', async () => {
    const result = await callInPage('/style.css', 'get', [{}]);
    assert.equal(result.error, 0);
    assert.equal(result.body_kind, 'string');
    assert.match(result.body, /--color-primary/);
  });

  test('settles to code 1 on an answer outside 200-299', async () => {
    // "/log" answers 301; with redirects left to the page the fetch sees status 0.
    const result = await callInPage('/log', 'get', [{ redirect: 'manual' }, 'text']);
    assert.equal(result.error, 1);
    assert.equal(result.response_status, 0);
  });

  test('settles to code 3, not a rejection, when nothing listens', async () => {
    const port = await freePort();
    const result = await callInPage(`http://127.0.0.1:${port}/`, 'get', [{}, 'json']);
    assert.equal(result.error, 3);
    assert.equal(result.body_kind, 'TypeError');
    assert.equal(result.response_status, null);
  });

  test('settles to code 4 when HTML is asked for as json', async () => {
    const result = await callInPage('/config/', 'get', [{}, 'json']);
    assert.equal(result.error, 4);
    assert.equal(result.body_kind, 'SyntaxError');
    assert.equal(result.response_status, null);
  });

  test('sends form data unencoded and JSON as JSON, with their content types', async () => {
    const cases = [
      {
        method: 'postForm',
        data: { a: 'x y', b: 2 },
        http_method: 'POST',
        type: 'application/x-www-form-urlencoded',
        body: 'a=x y&b=2',
      },
      {
        method: 'putForm',
        data: { ajax: 1, action: 'status' },
        http_method: 'PUT',
        type: 'application/x-www-form-urlencoded',
        body: 'ajax=1&action=status',
      },
      {
        method: 'postJSON',
        data: { a: 'x y', b: 2 },
        http_method: 'POST',
        type: 'application/json',
        body: '{"a":"x y","b":2}',
      },
    ];
    for (const c of cases) {
      const seen = page.waitForRequest((request) => request.url() === agent.url && request.method() !== 'GET');
      const [request, result] = await Promise.all([seen, callInPage('/', c.method, [c.data, {}, 'text'])]);
      assert.equal(request.method(), c.http_method, c.method);
      assert.equal(request.headers()['content-type'], c.type, c.method);
      assert.equal(request.postData(), c.body, c.method);
      assert.equal(result.error, 0, c.method); // the panel answers it with the home page
    }
  });
});
