// The lists of the detail panels, by server and property in `data.addl`: a list is read when
// its panel opens and again with every new snapshot of its server.
export function makePanels({ client, data }) {
  function loadPanel(server, property, entry) {
    const seq = (entry.seq = (entry.seq ?? 0) + 1);
    client.getJson(`server/${server}/${property}`).then(
      (list) => {
        // A reply for a panel closed in the meantime, or overtaken by a later one, is dropped.
        if (data.addl[server]?.[property] !== entry || entry.seq !== seq) return;
        entry.state = 'loaded';
        entry.data = list;
      },
      () => {},
    );
  }

  function openPanel(server, property) {
    let made = false;
    if (!Object.hasOwn(data.addl, server)) {
      data.addl[server] = {};
      made = true;
    }
    const panels = data.addl[server];
    if (!Object.hasOwn(panels, property)) {
      panels[property] = { state: 'notloaded' };
      made = true;
    }
    if (made) loadPanel(server, property, panels[property]);
  }

  function closePanel(server, property) {
    const panels = data.addl[server];
    if (panels === undefined) return;
    delete panels[property];
    if (Object.keys(panels).length === 0) delete data.addl[server];
  }

  function clearPanels() {
    for (const server of Object.keys(data.addl)) delete data.addl[server];
  }

  // A panel keeps showing its list until the new one replaces it, so the page does not
  // jump at every snapshot; only a panel without a list yet shows its loading text.
  function reloadPanels(server) {
    const panels = data.addl[server];
    if (panels === undefined) return;
    for (const [property, entry] of Object.entries(panels)) {
      entry.state = 'loading';
      loadPanel(server, property, entry);
    }
  }

  const panelState = (server, property) => data.addl[server]?.[property]?.state ?? 'unknown';

  return { openPanel, closePanel, clearPanels, reloadPanels, panelState };
}
