// The servers a page lists: every one, or those of the tag chosen in the drop-down.

export function tagMembers(info, tag) {
  const tags = info?.tags;
  if (tags == null || typeof tags !== 'object' || !Object.hasOwn(tags, tag)) return [];
  return Array.isArray(tags[tag]) ? tags[tag] : [];
}

export function validServers(servers, info, tag) {
  const members = tag === '' ? null : tagMembers(info, tag);
  return servers.filter((s) => s.fetched_at && !s.error && (members === null || members.includes(s.server_name)));
}

export function overviewServers(servers, info, tag) {
  if (tag === '') return servers;
  const members = tagMembers(info, tag);
  return servers.filter((s) => members.includes(s.server_name));
}

// The server column fits the longest name (Inconsolata's characters are half a rem
// wide at the size of the column) up to `most` characters: 18 keep every table beside the
// sidebar on a 1280 px screen, a wide screen has room for 32. Longer names take two lines
// (lib/names.js).
export function serverColumnChars(names, most = 18) {
  return Math.min(Math.max(6, ...(names ?? []).map((n) => String(n).length)), most);
}

export function serverColumnWidth(names, most = 18) {
  return `${serverColumnChars(names, most) * 0.5 + 1}rem`;
}
