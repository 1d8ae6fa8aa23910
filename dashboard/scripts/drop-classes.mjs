// A PostCSS plugin for the build: leaves out every selector that names one of the given
// classes, then the rules and at-rules that are left empty. The toolkit's modules bring
// variants the pages never use; this keeps them out of the served sheet.

// Attribute selectors and quoted texts may hold a dot that starts no class.
const notClasses = /\[[^\]]*\]|"[^"]*"|'[^']*'/g;
const classNames = /\.(-?[_a-zA-Z][\w-]*)/g;

// Only a class the selector requires makes it match nothing: one inside :not(), :is() or
// :where() may leave it matching, so whatever stands in parentheses is not looked at.
function outsideParentheses(selector) {
  let out = '';
  let depth = 0;
  for (const ch of selector) {
    if (ch === '(') depth++;
    else if (ch === ')') depth--;
    else if (depth === 0) out += ch;
  }
  return out;
}

function requiresAny(selector, names) {
  for (const [, name] of outsideParentheses(selector.replace(notClasses, '')).matchAll(classNames)) {
    if (names.has(name)) return true;
  }
  return false;
}

function dropEmpty(node) {
  let parent = node.parent;
  node.remove();
  while (parent && parent.type === 'atrule' && parent.nodes.length === 0) {
    const up = parent.parent;
    parent.remove();
    parent = up;
  }
}

export function dropClasses(classes) {
  const names = new Set(classes);
  return {
    postcssPlugin: 'skerry-drop-classes',
    OnceExit(root) {
      root.walkRules((rule) => {
        // Keyframe steps (from, 50%) are no selectors.
        if (rule.parent.type === 'atrule' && /keyframes$/.test(rule.parent.name)) return;
        const kept = rule.selectors.filter((s) => !requiresAny(s, names));
        if (kept.length === 0) dropEmpty(rule);
        else if (kept.length < rule.selectors.length) rule.selectors = kept;
      });
    },
  };
}
