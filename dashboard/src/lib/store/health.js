// The health entries of the servers (`data.health`) and the long-running queries of those
// that have some (`data.longQueries`): read while a page that shows them is open, all at
// once when it opens and a server's entry again at each of its events.
export function makeHealth({ client, data }) {
  let watchers = 0;
  let seq = 0;
  const serverSeq = new Map();

  function loadQueries(name, entry) {
    const wanted = entry?.long_queries > 0;
    if (!wanted) {
      if (data.longQueries[name] !== undefined) delete data.longQueries[name];
      return;
    }
    client.getJson(`server/${name}/queries`).then(
      (list) => {
        if (watchers > 0 && Array.isArray(list)) data.longQueries[name] = list;
      },
      () => {},
    );
  }

  function putEntry(entry) {
    if (typeof entry?.name !== 'string' || !Array.isArray(entry.problems)) return;
    data.health[entry.name] = entry;
    loadQueries(entry.name, entry);
  }

  async function loadHealth() {
    const mine = ++seq;
    let reply;
    try {
      reply = await client.getJson('health');
    } catch {
      return;
    }
    if (mine !== seq || watchers === 0 || !Array.isArray(reply?.servers)) return;
    for (const entry of reply.servers) putEntry(entry);
    data.healthLoaded = true;
  }

  // A reply overtaken by a later one for the same server is dropped.
  async function reloadHealth(name) {
    if (watchers === 0) return;
    const mine = (serverSeq.get(name) ?? 0) + 1;
    serverSeq.set(name, mine);
    let entry;
    try {
      entry = await client.getJson(`health/${name}`);
    } catch {
      return;
    }
    if (serverSeq.get(name) !== mine || watchers === 0) return;
    putEntry(entry);
  }

  // Events come in bursts (servers with the same refresh finish their cycles together), so
  // the entries of events are read one request at a time: the servers whose events came while
  // a read was out are read together by the next one, from the list of every entry.
  const eventNames = new Set();
  let eventRead = false;

  async function readEventNames() {
    eventRead = true;
    while (eventNames.size > 0 && watchers > 0) {
      const names = [...eventNames];
      eventNames.clear();
      const marks = names.map((name) => {
        const mine = (serverSeq.get(name) ?? 0) + 1;
        serverSeq.set(name, mine);
        return [name, mine];
      });
      let entries = [];
      try {
        if (names.length === 1) entries = [await client.getJson(`health/${names[0]}`)];
        else {
          const reply = await client.getJson('health');
          if (Array.isArray(reply?.servers)) entries = reply.servers;
        }
      } catch {
        continue; // the entries keep their earlier state until the next event
      }
      if (watchers === 0) break;
      const byName = new Map(entries.map((e) => [e?.name, e]));
      for (const [name, mine] of marks) {
        if (serverSeq.get(name) === mine && byName.has(name)) putEntry(byName.get(name));
      }
    }
    eventRead = false;
  }

  // The event of a known server: its entry is read again while a page shows the health.
  function reloadForEvent(text, known) {
    if (watchers === 0) return;
    let event;
    try {
      event = JSON.parse(text);
    } catch {
      return;
    }
    if (event?.type !== 'server_data_updated' || !known.has(event.server)) return;
    eventNames.add(event.server);
    if (!eventRead) readEventNames();
  }

  function watchHealth() {
    watchers += 1;
    if (watchers === 1) loadHealth();
  }

  function unwatchHealth() {
    watchers = Math.max(0, watchers - 1);
    if (watchers === 0) eventNames.clear();
  }

  return { loadHealth, reloadHealth, reloadForEvent, watchHealth, unwatchHealth };
}
