import { formatTime } from './format.js';

// The compact replication indicator of one snapshot, as lines of pieces.
// A piece is { text } with `red`, `muted` or `mono` set where it shows so;
// a line that is red as a whole carries `red` on the line itself.

export const warn = '\u26A0\uFE0E';
export const incoming = '\u2798';
export const outgoing = '\u279A';

const piece = (text, style = {}) => ({ text: String(text), ...style });
const line = (pieces, style = {}) => ({ pieces, ...style });
const mutedIfZero = (value) => piece(value, { muted: value === 0 });
const clientOf = (ws) => (ws.client ? ws.client : '(unix)');

function standbyLines(standby) {
  const lines = [];
  const until = standby.last_txn_time ? formatTime(standby.last_txn_time) : '?';
  const status = standby.receiver_status;
  if (standby.paused === true) lines.push(line([piece(`${warn} wal replay paused`)], { red: true }));
  if (status === 'streaming') {
    lines.push(line([piece(` P${incoming} src=${standby.sender} until=${until}`)]));
  } else if (typeof status === 'string' && status !== '') {
    lines.push(line([piece(` P${warn} src=${standby.sender} state=${status}`)], { red: true }));
  } else if (status === '') {
    lines.push(line([piece(`recovery: until=${until}`)]));
  }
  return lines;
}

function senderLine({ ws, rs }) {
  const kind = ws.logical ? 'L' : 'P';
  if (ws.state !== 'streaming') {
    return line([piece(`${kind}${outgoing} ${ws.client} ${ws.state}`)], { red: true });
  }
  if (ws.logical) {
    const pieces = [piece(` L${outgoing} dest=${clientOf(ws)} `)];
    if (rs) pieces.push(piece(' sub='), piece(rs.name, { mono: true }));
    return line(pieces);
  }
  return line([
    piece(` P${outgoing} dest=${clientOf(ws)} `),
    piece(' writelag='),
    piece(ws.write_lag, { muted: ws.write_lag === '0' }),
  ]);
}

function slotLine(rs) {
  const pieces = [
    piece(`${rs.logical ? 'L' : 'P'}${warn} slot=`),
    piece(rs.name, { mono: true }),
    piece(` ${rs.wal_status ? rs.wal_status : 'inactive'} `),
  ];
  if (rs.inactive_since) pieces.push(piece(` since=${rs.inactive_since}`));
  return line(pieces, { red: true });
}

const slotNeedsAttention = (rs) => !rs.active || rs.wal_status !== 'reserved';

// A subscription without a received position has no apply worker running.
export const subscriptionRunning = (sub) => sub.received_lsn !== '';

function subscriberLine(sub) {
  const pieces = [
    piece(` L${incoming} sub=`),
    piece(sub.name, { mono: true }),
    piece(' syncerrs='),
    mutedIfZero(sub.sync_errors),
    piece(' applyerrs='),
    mutedIfZero(sub.apply_errors),
  ];
  if (!subscriptionRunning(sub)) pieces.push(piece(' not running'));
  return line(pieces, subscriptionRunning(sub) ? {} : { red: true });
}

export function replicationLines(snapshot) {
  const lines = snapshot.standby ? standbyLines(snapshot.standby) : [];
  if (!snapshot.primary) return lines;
  const wsrs = snapshot.wsrs ?? [];
  for (const entry of wsrs) if (entry.ws) lines.push(senderLine(entry));
  for (const { rs } of wsrs) if (rs && slotNeedsAttention(rs)) lines.push(slotLine(rs));
  for (const sub of snapshot.subscribers ?? []) lines.push(subscriberLine(sub));
  return lines;
}

// The plain text of a line, as a reader sees it.
export const lineText = (l) => l.pieces.map((p) => p.text).join('');

// The Replication page splits a primary's sender/slot pairs: physical ones
// under Primaries, logical ones under Publishers.
export const isLogicalPair = ({ ws, rs }) => ws?.logical === true || rs?.logical === true;
export const physicalPairs = (wsrs) => (wsrs ?? []).filter((e) => !isLogicalPair(e));
export const logicalPairs = (wsrs) => (wsrs ?? []).filter(isLogicalPair);

export function primarySlotActive(rs) {
  if (rs.active) return 'yes';
  return rs.inactive_since === '0' || !rs.inactive_since ? 'no' : `no since ${rs.inactive_since}`;
}

export const publisherSlotActive = (rs) => (rs.active ? 'yes' : `no since ${rs.inactive_since ?? ''}`);
