// A minimal relay client in Node.js with `ws`, measured beside the agent: it sends the
// authentication message, then delivers each network job (JSON, Base64) to its printer over one
// TCP connection, one job at a time. Usage: node peer.js ws://HOST:PORT/ws/
'use strict';
const net = require('net');
const WebSocket = require('ws');

const link = new WebSocket(process.argv[2], ['qorl'], { perMessageDeflate: false, maxPayload: 32768 });

link.on('open', () => {
  link.send(JSON.stringify({ account: 'bench', auth: { key: 'bench-key', user: 'bench' }, id: '1', thread: 'qorl' }) + '\n');
});

// ws may still emit messages it had already read after pause(), so jobs wait in a queue of our
// own and go out strictly one at a time; the link is paused while the queue is long.
const waiting = [];
let busy = false;

function deliverNext() {
  const data = waiting.shift();
  if (data === undefined) {
    busy = false;
    link.resume();
    return;
  }
  busy = true;
  let message;
  try {
    message = JSON.parse(data);
  } catch {
    deliverNext();
    return;
  }
  const head = message.Head || {};
  const body = message.Body || {};
  if (head.status !== 1 || head.session_id != null || !body.socket || !body.payload) {
    deliverNext();
    return;
  }
  const bytes = Buffer.from(body.payload, 'base64');
  const colon = body.socket.lastIndexOf(':');
  const printer = net.connect(Number(body.socket.slice(colon + 1)), body.socket.slice(0, colon));
  let finished = false;
  const next = () => {
    if (finished) return;
    finished = true;
    deliverNext();
  };
  printer.on('error', next);
  printer.end(bytes, next);
}

link.on('message', (data) => {
  waiting.push(data);
  if (waiting.length > 16) link.pause();
  if (!busy) deliverNext();
});

link.on('close', () => process.exit(0));
link.on('error', (error) => {
  console.log(String(error));
  process.exit(1);
});
