// Cleans up after a test process that died without running its own clean-up (SIGKILL, a
// crash): it polls the owner, and once the owner is gone it ends the processes, stops the
// clusters and removes the directories listed in the watch file. It leaves quietly when the
// watch file disappears, which the owner's normal clean-up does last.
//
//   node watchdog.mjs OWNERPID WATCHFILE PGSCRIPT
//
// Watch file lines: "pid PID STARTTIME", "cluster DIR", "dir DIR".
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';

const [ownerArg, watchFile, pgScript] = process.argv.slice(2);
const owner = Number(ownerArg);

const alive = (pid) => {
  try {
    process.kill(pid, 0);
    return true;
  } catch (e) {
    return e.code === 'EPERM';
  }
};

// The start time (in clock ticks since boot) tells a process from a later one that reused its id.
function startTime(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2).split(' ')[19];
  } catch {
    return null;
  }
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function cleanUp() {
  let lines;
  try {
    lines = fs.readFileSync(watchFile, 'utf8').split('\n').filter(Boolean);
  } catch {
    return;
  }
  const entries = lines.map((l) => {
    const [kind, ...rest] = l.split(' ');
    return { kind, rest };
  });
  const pids = entries
    .filter((e) => e.kind === 'pid' && startTime(Number(e.rest[0])) === e.rest[1])
    .map((e) => Number(e.rest[0]));
  for (const pid of pids) {
    try {
      process.kill(pid, 'SIGTERM');
    } catch {}
  }
  for (let i = 0; i < 30 && pids.some(alive); i++) await sleep(100);
  for (const pid of pids.filter(alive)) {
    try {
      process.kill(pid, 'SIGKILL');
    } catch {}
  }
  // Standbys were listed after their primaries; stopping them first spares the primary a
  // walsender that waits for its standby.
  for (const e of entries.filter((e) => e.kind === 'cluster').reverse()) {
    spawnSync('bash', [pgScript, 'stop', e.rest.join(' ')], { stdio: 'ignore' });
  }
  // The clusters' own watchers may be removing their directories at the same time.
  for (const e of entries.filter((e) => e.kind === 'dir').reverse()) {
    try {
      fs.rmSync(e.rest.join(' '), { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
    } catch {}
  }
}

for (;;) {
  if (!fs.existsSync(watchFile)) process.exit(0);
  if (!alive(owner)) {
    await cleanUp();
    process.exit(0);
  }
  await sleep(1000);
}
