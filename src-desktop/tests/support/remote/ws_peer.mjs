// A browser's WebSocket to the remote server, driven line by line: each line on standard input is one
// JSON order, each line on standard output one JSON report. A test in any language steers it the way a
// page's script would use its socket, with the published `ws` client.
//
//   node ws_peer.mjs
//
// Orders:
//   {"op":"open","url":"ws://host:port/api/ws","origin":"http://...","cookie":"name=value"}
//       -> {"event":"open"} | {"event":"refused","status":<HTTP status>} | {"event":"error","message":...}
//   {"op":"send","data":<JSON value>}         one text frame holding the value as compact JSON
//   {"op":"send_text","text":"..."}           one text frame holding the text as given
//   {"op":"send_binary","base64":"..."}       one binary frame
//   {"op":"send_padded","id":I,"bytes":N}     one text frame of exactly N bytes: the call I of
//                                             "remote_probe" followed by spaces
//   {"op":"ping"}                             one ping frame
//   {"op":"close"}                            a close frame, then the end of the peer
// Reports from the socket: {"event":"message","text":"<frame text>"}, {"event":"binary"},
// {"event":"close","code":<code>}. The peer ends when its input ends or the socket has closed and
// its input ends.

import readline from 'node:readline';
import WebSocket from 'ws';

let socket = null;

function report(value) {
  process.stdout.write(JSON.stringify(value) + '\n');
}

function open(order) {
  const headers = {};
  if (order.cookie) headers.Cookie = order.cookie;
  socket = new WebSocket(order.url, {
    headers,
    origin: order.origin,
    // The server may send large answers; the peer reads them all.
    maxPayload: 256 * 1024 * 1024,
    handshakeTimeout: 30000,
  });
  let opened = false;
  socket.on('open', () => {
    opened = true;
    report({ event: 'open' });
  });
  socket.on('unexpected-response', (request, response) => {
    report({ event: 'refused', status: response.statusCode });
    response.resume();
    request.destroy();
  });
  socket.on('message', (data, binary) => {
    if (binary) report({ event: 'binary' });
    else report({ event: 'message', text: data.toString('utf8') });
  });
  socket.on('close', (code) => {
    if (opened) report({ event: 'close', code });
  });
  socket.on('error', (error) => {
    if (!opened) report({ event: 'error', message: String(error.message) });
  });
}

function padded(id, bytes) {
  const call = `{"id":${id},"command":"remote_probe"}`;
  if (bytes < call.length) return call;
  return call + ' '.repeat(bytes - call.length);
}

const input = readline.createInterface({ input: process.stdin });
input.on('line', (line) => {
  if (!line.trim()) return;
  const order = JSON.parse(line);
  switch (order.op) {
    case 'open':
      open(order);
      break;
    case 'send':
      socket.send(JSON.stringify(order.data));
      break;
    case 'send_text':
      socket.send(order.text);
      break;
    case 'send_binary':
      socket.send(Buffer.from(order.base64, 'base64'), { binary: true });
      break;
    case 'send_padded':
      socket.send(padded(order.id, order.bytes));
      break;
    case 'ping':
      socket.ping();
      break;
    case 'close':
      if (socket) socket.close();
      break;
    default:
      report({ event: 'error', message: `unknown order ${order.op}` });
  }
});
input.on('close', () => {
  if (socket && socket.readyState === WebSocket.OPEN) socket.close();
  if (socket) socket.terminate();
});
