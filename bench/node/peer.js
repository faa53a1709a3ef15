// A minimal relay client in Node.js with `ws`, measured beside the agent: it sends the
// authentication message, then delivers each network job (JSON, Base64) to its printer over one
// TCP connection, pausing the link until the job is written. Usage: node peer.js ws://HOST:PORT/ws/
'use strict';
const net = require('net');
const WebSocket = require('ws');

const link = new WebSocket(process.argv[2], ['qorl'], { perMessageDeflate: false, maxPayload: 32768 });

link.on('open', () => {
  link.send(JSON.stringify({ account: 'bench', auth: { key: 'bench-key', user: 'bench' }, id: '1', thread: 'qorl' }) + '\n');
});

link.on('message', (data) => {
  let message;
  try {
    message = JSON.parse(data);
  } catch {
    return;
  }
  const head = message.Head || {};
  const body = message.Body || {};
  if (head.status !== 1 || head.session_id != null || !body.socket || !body.payload) return;
  const bytes = Buffer.from(body.payload, 'base64');
  const colon = body.socket.lastIndexOf(':');
  // The next message waits until this job has been handed to the printer's connection.
  link.pause();
  const printer = net.connect(Number(body.socket.slice(colon + 1)), body.socket.slice(0, colon));
  printer.on('error', () => link.resume());
  printer.end(bytes, () => link.resume());
});

link.on('close', () => process.exit(0));
link.on('error', (error) => {
  console.log(String(error));
  process.exit(1);
});
