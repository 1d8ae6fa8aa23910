// Names of servers, slots, relations and subscriptions as cells show them: they may break
// after the characters that join their words ("_", "-", "."), never inside a word, and one
// that does not fit is shortened with an ellipsis.

const joint = /(?<=[^_.-][_.-]+)(?=[^_.-])/;

// A name cut into the pieces it may break between; the pieces joined are the name.
export function nameParts(text) {
  const s = String(text ?? '');
  return s === '' ? [''] : s.split(joint);
}

// A name in a column `columns` characters wide (a monospace font), on at most `lines` lines:
// its pieces go onto each line while they fit. `cut` tells whether it had to be shortened,
// because a word is longer than a line or the name needs more lines.
export function fitName(text, columns, lines = 2) {
  const out = [''];
  const shorten = (rest) => {
    const last = out.length - 1;
    out[last] = (out[last] + rest).slice(0, Math.max(1, columns - 1)) + '…';
    return { lines: out, cut: true };
  };
  const parts = nameParts(text);
  for (let i = 0; i < parts.length; i++) {
    const last = out.length - 1;
    if (out[last].length + parts[i].length <= columns) {
      out[last] += parts[i];
    } else if (out[last] === '') {
      return shorten(parts[i]);
    } else if (out.length === lines) {
      return shorten(parts.slice(i).join(''));
    } else {
      out.push('');
      i--;
    }
  }
  return { lines: out, cut: false };
}
